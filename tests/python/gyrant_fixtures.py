"""What the Python tests stand on: a temporary sysroot, a private system bus,
child processes with their output, and reads with a deadline.

Every wait here waits for an event (a line of output, bytes on a port) up to
a deadline; none sleeps for a fixed time.
"""

import ctypes
import os
import pwd
import select
import shutil
import signal
import subprocess
import tempfile
import time
from xml.sax.saxutils import escape

START_TIMEOUT_S = 10.0
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """Runs in the child before exec: a test process that crashed before its
    clean-up ran takes its children with it."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def remaining(self):
        return max(0.0, self.end - time.monotonic())

    def remaining_ms(self):
        return int(self.remaining() * 1000)

    def passed(self):
        return time.monotonic() >= self.end


class Sysroot:
    """A temporary folder as GYRANT_SYSROOT, the prefix of every fixed path."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="gyrant-sysroot-")
        for sub in ("/run/ptz", "/etc/ptz", "/var/lib/ptz", "/usr/share/serial", "/sbin", "/dev",
                    "/run/encoderd"):
            os.makedirs(self.path(sub), exist_ok=True)
        os.environ["GYRANT_SYSROOT"] = self.root

    def path(self, system_path):
        return self.root + system_path

    def write_file(self, system_path, content):
        full = self.path(system_path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as stream:
            stream.write(content)

    def remove(self):
        os.environ.pop("GYRANT_SYSROOT", None)
        shutil.rmtree(self.root, ignore_errors=True)


class Child:
    """A child process whose output is collected as it arrives."""

    def __init__(self, argv):
        self.argv = argv
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=_die_with_parent)
        self.text = {self.process.stdout: b"", self.process.stderr: b""}

    def _collect(self, timeout):
        streams = [stream for stream in self.text if not stream.closed]
        if not streams:
            return False
        ready, _, _ = select.select(streams, [], [], timeout)
        for stream in ready:
            chunk = os.read(stream.fileno(), 4096)
            if chunk:
                self.text[stream] += chunk
            else:
                stream.close()
        return bool(ready)

    def out(self):
        return self.text[self.process.stdout].decode(errors="replace")

    def err(self):
        return self.text[self.process.stderr].decode(errors="replace")

    def wait_for(self, fragment, stream="out", timeout=START_TIMEOUT_S):
        """True once fragment appeared on stdout (or stderr), within timeout."""
        deadline = Deadline(timeout)
        read = self.out if stream == "out" else self.err
        while fragment not in read():
            if deadline.passed() or (self.process.poll() is not None and not self._collect(0)):
                return fragment in read()
            self._collect(deadline.remaining())
        return True

    def stop(self, signal_number=signal.SIGTERM):
        """Ends the child by its process id; its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
            try:
                self.process.wait(timeout=START_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        while self._collect(0):
            pass
        for stream in self.text:
            if not stream.closed:
                stream.close()
        return self.process.returncode


class PrivateBus:
    """A dbus-daemon of our own acting as the system bus, with the project's
    policy for its names (granted to the running user instead of root)."""

    DEFAULT_POLICY = """  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
"""

    def __init__(self, policy_path):
        self.dir = tempfile.mkdtemp(prefix="gyrant-bus-")
        user = pwd.getpwuid(os.getuid()).pw_name
        with open(policy_path, encoding="utf-8") as stream:
            policy = stream.read().replace('user="root"', 'user="%s"' % escape(user, {'"': "&quot;"}))
        own_policy = os.path.join(self.dir, "policy.conf")
        with open(own_policy, "w", encoding="utf-8") as stream:
            stream.write(policy)
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w", encoding="utf-8") as stream:
            stream.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                         ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                         "<busconfig>\n  <type>system</type>\n"
                         "  <listen>unix:path=%s</listen>\n  <auth>EXTERNAL</auth>\n%s"
                         "  <include>%s</include>\n</busconfig>\n"
                         % (escape(os.path.join(self.dir, "bus")), self.DEFAULT_POLICY, escape(own_policy)))
        self.daemon = Child(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog",
                             "--print-address"])
        # The daemon prints its address once it listens.
        if not self.daemon.wait_for("\n"):
            self.daemon.stop()
            raise RuntimeError("dbus-daemon printed no address: " + self.daemon.err())
        self.address = self.daemon.out().splitlines()[0]
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.address

    def stop(self):
        os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        self.daemon.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def read_exactly(port, length, timeout=5.0):
    """The bytes a port gives through read_bytes until length arrived or the
    deadline passed."""
    deadline = Deadline(timeout)
    got = b""
    while len(got) < length and not deadline.passed():
        chunk = port.read_bytes(length - len(got), max(1, deadline.remaining_ms()))
        if chunk is None:
            break
        got += chunk.get_data()
    return got
