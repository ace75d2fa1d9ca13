"""The library driven from Python through its typelib, gi.repository.GyrantPorts
only: each class runs as its own process (CTest starts one per class), with
its own sysroot and, where ports reach the system bus, its own bus."""

import gc
import os
import termios
import unittest
import weakref

import gi

gi.require_version("GyrantPorts", "1.0")
from gi.repository import GLib, GyrantPorts  # noqa: E402

from gyrant_fixtures import Child, PrivateBus, Sysroot, read_exactly  # noqa: E402

PTZ_SIM = os.environ.get("GYRANT_PTZ_SIM", "ptz-sim")
PORTMANAGERD = os.environ.get("GYRANT_PORTMANAGERD", "ptz-portmanagerd")
DBUS_POLICY = os.environ.get("GYRANT_DBUS_POLICY", "")

# Pelco-D, camera 1: query the pan position; the camera answers with 0x59 and
# the position (0 on a fresh camera).
QUERY_PAN = bytes([0xFF, 0x01, 0x00, 0x51, 0x00, 0x00, 0x52])
PAN_ANSWER_AT_0 = bytes([0xFF, 0x01, 0x00, 0x59, 0x00, 0x00, 0x5A])


def serial_conf(device):
    return ("[General]\nSerialPorts=1\n\n[SerialPort0]\nDevice=%s\n"
            "RS232=true\nRS485_2W=false\nRS485_4W=false\nRS422=false\nRTS_CTS=false\nXONXOFF=false\n"
            "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=false\n" % device)


def rs232_record(baud_rate=9600):
    return GyrantPorts.PortConfig.new_serial("RS232", baud_rate, 8, 1, "None", False, False, False, False)


class WithSysrootAndBus(unittest.TestCase):
    """A sysroot and a private system bus for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.sysroot = Sysroot()
        cls.bus = PrivateBus(DBUS_POLICY)

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()
        cls.sysroot.remove()

    def start(self, argv, ready, stream="out"):
        child = Child(argv)
        self.addCleanup(child.stop)
        self.assertTrue(child.wait_for(ready, stream), "%s: %s %s" % (argv, child.out(), child.err()))
        return child


# --------------------------------------------------------------------------


class Dummy(unittest.TestCase):
    def test_every_operation_through_its_function(self):
        port = GyrantPorts.PortDummy.new()
        self.assertIsInstance(port, GyrantPorts.Port)
        self.assertEqual(port.fd, -1)
        self.assertEqual(port.open(), 1)
        self.assertEqual(port.fd, -1)
        self.assertEqual(port.write(QUERY_PAN, 100), len(QUERY_PAN))
        # The dummy reports the length without touching the buffer.
        self.assertEqual(port.read_bytes(10, 100).get_data(), bytes(10))
        self.assertEqual(port.read_bytes(0, 0).get_data(), b"")
        granted, early = port.lock(2, 16)
        self.assertTrue(granted)
        self.assertEqual(early.get_data(), b"")
        self.assertTrue(port.locked)
        self.assertEqual(port.get_lock_type(), 2)
        port.unlock()
        self.assertFalse(port.locked)
        self.assertEqual(port.get_lock_type(), 2)
        self.assertTrue(port.send_gap_time(40))
        port.set_port_status(GyrantPorts.PortStatus.OPEN)
        self.assertEqual(port.get_port_status(), GyrantPorts.PortStatus.OPEN)
        port.config(rs232_record())
        self.assertEqual(port.close(), 0)

    def test_enumerations_carry_the_codes(self):
        self.assertEqual(int(GyrantPorts.PortStatus.BAD_CONFIG), 5)
        self.assertEqual(int(GyrantPorts.PortMessageType.GAP_TIME), 9)
        self.assertEqual(int(GyrantPorts.PortMessageStatus.BAD_VERSION), 6)
        self.assertEqual(int(GyrantPorts.PortConfigType.I2C), 3)
        self.assertEqual(GyrantPorts.PortMode.RS232.value_name, "RS232")

    def test_out_and_inout_arguments(self):
        self.assertEqual(GyrantPorts.close_fd(-1), (0, -1))
        read_fd, write_fd = os.pipe()
        os.close(write_fd)
        self.assertEqual(GyrantPorts.close_fd(read_fd), (0, -1))
        with self.assertRaises(OSError):
            os.fstat(read_fd)
        # Nothing stored: the value given comes back.
        self.assertEqual(GyrantPorts.settings_get_int("Serial.Ser", 0, "NoSuchKey", 7), (False, 7))
        ok, challenge = GyrantPorts.create_challenge()
        self.assertTrue(ok)
        self.assertEqual(len(challenge), 64)
        ok, digest = GyrantPorts.create_digest(b"key", b"data")
        self.assertTrue(ok)
        self.assertEqual(len(digest), 20)


class Record(unittest.TestCase):
    def test_copy_and_serialize_round_trip(self):
        record = GyrantPorts.PortConfig.new_serial("RS422", 9600, 8, 1, "Even", False, True, True, False)
        items = record.serialize()
        self.assertEqual(items[:4], b"\x00\x00\x00\x01")
        back = GyrantPorts.PortConfig.deserialize(items)
        copy = record.copy()
        del record
        gc.collect()
        for each in (back, copy):
            serial = each.serial
            self.assertEqual(each.type, GyrantPorts.PortConfigType.SERIAL)
            self.assertEqual(serial.port_mode, "RS422")
            self.assertEqual(serial.baud_rate, 9600)
            self.assertEqual((serial.data_bits, serial.stop_bits), (8, 1))
            self.assertEqual(serial.parity, "Even")
            self.assertEqual((serial.flow_control_rtscts, serial.flow_control_xonxoff), (False, True))
            self.assertEqual((serial.bias, serial.termination), (True, False))
        self.assertEqual(back.serialize(), items)

    def test_only_the_safe_forms_are_bound(self):
        # Freeing and finalizing stay with GObject and the boxed type: a
        # binding that called them would free twice.
        self.assertNotIn("deallocate", dir(GyrantPorts.PortConfig))
        self.assertTrue(hasattr(GyrantPorts.PortConfig, "free"))
        for kind, name in ((GyrantPorts.PortSerial, "finalize"), (GyrantPorts.PortSerial, "dispose"),
                           (GyrantPorts.PortClient, "finalize"), (GyrantPorts.PortCoax, "finalize"),
                           (GyrantPorts.PortI2c, "finalize")):
            self.assertNotIn(name, dir(kind), kind)
        for name in ("buffered_read", "read_message_data", "get_serial_data", "get_lock_resp", "get_link_req",
                     "get_generic_req", "hmac_sha1", "parhand_async_push_set_param"):
            self.assertFalse(hasattr(GyrantPorts, name), name)
            if name != "hmac_sha1":
                self.assertTrue(hasattr(GyrantPorts, name + ("_name" if name.startswith("parhand") else "_bytes")))

    def test_coax_and_i2c_records(self):
        coax = GyrantPorts.PortConfig.new_coax("coaxctrl")
        # A member is a view into its record: the record must be held.
        back = GyrantPorts.PortConfig.deserialize(coax.serialize())
        self.assertEqual(back.coax.port_mode, "coaxctrl")
        i2c = GyrantPorts.PortConfig.new_i2c("/dev/i2c-1", 0x20, "ptz_irq", 32, 16)
        copy = i2c.copy()
        del i2c
        gc.collect()
        fields = copy.i2c
        self.assertEqual((fields.device, fields.address, fields.irq_pin), ("/dev/i2c-1", 0x20, "ptz_irq"))
        self.assertEqual((fields.max_write_size, fields.read_size), (32, 16))
        # The in-memory record has no serialized form: no items at all (a
        # record of type 0 has one).
        self.assertEqual(len(copy.serialize() or b""), 0)


class Protocol(unittest.TestCase):
    """The GBytes forms of the receivers, both ends on a socket pair."""

    def setUp(self):
        import socket
        self.sysroot = Sysroot()
        self.addCleanup(self.sysroot.remove)
        self.ends = socket.socketpair()
        for end in self.ends:
            end.setblocking(False)
            self.addCleanup(end.close)
        self.a, self.b = (end.fileno() for end in self.ends)

    def test_data_messages_and_buffered_reads(self):
        self.assertEqual(GyrantPorts.send_serial_data(self.a, QUERY_PAN, 1000, 1), len(QUERY_PAN))
        payload, pending, is_config = GyrantPorts.get_serial_data_bytes(self.b, 64, 1000, 0)
        self.assertEqual(payload.get_data(), QUERY_PAN)
        self.assertEqual(pending, 0)
        # Less room than the payload: the rest stays pending for the next call.
        GyrantPorts.send_serial_data(self.a, QUERY_PAN, 1000, 1)
        first, pending, _ = GyrantPorts.get_serial_data_bytes(self.b, 3, 1000, 0)
        self.assertEqual((first.get_data(), pending), (QUERY_PAN[:3], 4))
        rest, pending, _ = GyrantPorts.get_serial_data_bytes(self.b, 64, 0, pending)
        self.assertEqual((rest.get_data(), pending), (QUERY_PAN[3:], 0))

        self.assertEqual(GyrantPorts.buffered_write(self.a, b"abcdef", 1000), 6)
        self.assertEqual(GyrantPorts.buffered_read_bytes(self.b, 4, 1000).get_data(), b"abcd")
        self.assertEqual(GyrantPorts.read_message_data_bytes(self.b, 2, 1000, 0).get_data(), b"ef")
        # Silence: what one attempt gave, nothing.
        self.assertEqual(GyrantPorts.read_message_data_bytes(self.b, 2, 0, 0).get_data(), b"")
        self.ends[0].close()
        self.assertIsNone(GyrantPorts.buffered_read_bytes(self.b, 4, 1000))

    def test_lock_response_with_early_data(self):
        early = bytes([0xFF, 0x01, 0x00, 0x59, 0x01, 0x40, 0x9B])
        GyrantPorts.send_serial_data(self.a, early, 1000, 0)
        self.assertTrue(GyrantPorts.send_lock_resp(self.a, 5, 0))
        result, data, pending, is_config = GyrantPorts.get_lock_resp_bytes(self.b, 5, 64, 0, 3)
        self.assertEqual(result, 0)
        self.assertEqual(data.get_data(), early)
        self.assertFalse(is_config)
        # Refused: no data.
        self.assertTrue(GyrantPorts.send_lock_resp(self.a, 5, 1))
        result, data, pending, _ = GyrantPorts.get_lock_resp_bytes(self.b, 5, 64, 0, 3)
        self.assertEqual((result, data), (1, None))

    def test_link_and_generic_requests(self):
        self.assertEqual(GyrantPorts.send_link_req(self.a, b"0123456789"), 0)
        result, payload = GyrantPorts.get_link_req_bytes(self.b, 10)
        self.assertEqual((result, payload.get_data()), (0, b"0123456789"))
        self.assertEqual(GyrantPorts.send_lock_req(self.a, 5, 1000), 0)
        payload, message_type, lock_type = GyrantPorts.get_generic_req_bytes(self.b, 64)
        self.assertEqual((payload.get_data(), message_type, lock_type), (b"", 2, 5))
        GyrantPorts.send_serial_data(self.a, QUERY_PAN, 1000, 1)
        payload, message_type, _ = GyrantPorts.get_generic_req_bytes(self.b, 64)
        self.assertEqual((payload.get_data(), message_type), (QUERY_PAN, 1))
        GyrantPorts.send_serial_data(self.a, QUERY_PAN, 1000, 1)
        payload, _, _ = GyrantPorts.get_generic_req_bytes(self.b, 3)  # larger than the room
        self.assertIsNone(payload)

    def test_link_request_of_another_length(self):
        GyrantPorts.send_link_req(self.a, b"01234")
        result, payload = GyrantPorts.get_link_req_bytes(self.b, 10)
        self.assertEqual((result, payload), (2, None))

    def test_parameter_write_with_a_ready_name(self):
        self.assertEqual(GyrantPorts.parhand_async_push_set_param_name("19200", "root.Serial.Ser0.BaudRate"), 0)
        self.assertTrue(GyrantPorts.parhand_sync(10))
        self.assertEqual(GyrantPorts.parhand_get("root.Serial.Ser0.BaudRate"), "19200")
        self.assertEqual(GyrantPorts.settings_get_int("Serial.Ser", 0, "BaudRate", 7), (True, 19200))
        # A name the store cannot hold.
        self.assertEqual(GyrantPorts.parhand_async_push_set_param_name("1", "nopoint"), -1)


class Callbacks(unittest.TestCase):
    def test_closures_run_and_are_released(self):
        port = GyrantPorts.PortDummy.new()
        seen = []

        class Marker:
            pass

        def closure_over(marker, name):
            return lambda calling_port: seen.append((name, calling_port, marker))

        first, second, third = Marker(), Marker(), Marker()
        released = [weakref.ref(first), weakref.ref(second), weakref.ref(third)]

        port.set_open_callback(closure_over(first, "first"))
        del first
        port.notify_opened()
        self.assertEqual([name for name, _, _ in seen], ["first"])
        self.assertIs(seen[0][1], port)
        seen.clear()
        gc.collect()
        self.assertIsNotNone(released[0](), "held while registered")

        port.set_open_callback(closure_over(second, "second"))  # replaces the first
        del second
        gc.collect()
        self.assertIsNone(released[0](), "the replaced closure is released")
        port.notify_opened()
        self.assertEqual([name for name, _, _ in seen], ["second"])
        seen.clear()

        port.clear_open_callback()
        gc.collect()
        self.assertIsNone(released[1](), "the cleared closure is released")
        port.notify_opened()
        self.assertEqual(seen, [])

        port.set_close_callback(closure_over(third, "third"))
        del third
        port.notify_closed()
        self.assertEqual([name for name, _, _ in seen], ["third"])
        seen.clear()
        del port
        gc.collect()
        self.assertIsNone(released[2](), "the port's finalize releases its closure")


# --------------------------------------------------------------------------


class Serial(WithSysrootAndBus):
    def setUp(self):
        self.link = self.sysroot.path("/dev/ttyPTZ0")
        self.sysroot.write_file("/usr/share/serial/serial_port.conf", serial_conf(self.link))
        self.camera = self.start([PTZ_SIM, "camera", "--link", self.link, "--address", "1", "--verbose"],
                                 "ptz-sim: camera 1 on ")

    def test_query_answer_property_write_and_signal(self):
        port = GyrantPorts.PortSerial.new(0)
        self.assertIsNotNone(port)
        opened = []
        port.set_open_callback(lambda calling_port: opened.append(calling_port.fd))
        port.config(rs232_record(9600))
        fd = port.open()
        self.assertGreaterEqual(fd, 0)
        self.assertEqual(opened, [fd])
        self.assertEqual(port.write(QUERY_PAN, 1000), len(QUERY_PAN))
        self.assertEqual(read_exactly(port, len(PAN_ANSWER_AT_0)), PAN_ANSWER_AT_0)
        self.assertTrue(self.camera.wait_for("query-pan"), self.camera.out())

        records = []
        port.connect("serial-port-reconfigured", lambda calling_port, record: records.append(record))
        port.set_property("baud_rate", 19200)
        # The line runs at the new speed, as the C library reads it back.
        self.assertEqual(termios.tcgetattr(fd)[5], termios.B19200)
        self.assertEqual(len(records), 1)
        gc.collect()
        # The record stays readable after the emission.
        record = records[0]
        self.assertEqual(record.type, GyrantPorts.PortConfigType.SERIAL)
        self.assertEqual(record.serial.baud_rate, 19200)
        self.assertEqual(record.serial.port_mode, "RS232")
        self.assertEqual(record.serial.parity, "None")
        self.assertEqual(port.close(), 0)
        self.assertEqual(port.fd, -1)


class Client(WithSysrootAndBus):
    def test_through_a_running_port_manager(self):
        link = self.sysroot.path("/dev/ttyPTZ0")
        camera = self.start([PTZ_SIM, "camera", "--link", link, "--address", "1", "--verbose"],
                            "ptz-sim: camera 1 on ")
        self.sysroot.write_file("/etc/ptz/portmanagerd.conf", "[Port 0]\nKind=pty\nDevice=%s\n" % link)
        daemon = self.start([PORTMANAGERD, "--verbose"], "ptz-portmanagerd: serving ", stream="err")

        client = GyrantPorts.PortClient.new(0)
        record = rs232_record(9600)
        client.config(record)
        # The caller's record may go at once: open sends the port's own copy
        # (a client that kept the freed record fails its open here).
        del record
        gc.collect()
        self.assertGreaterEqual(client.open(), 0)
        self.assertEqual(client.get_port_status(), GyrantPorts.PortStatus.OPEN)
        granted, early = client.lock(5, 64)
        self.assertTrue(granted, daemon.err())
        self.assertEqual(early.get_data(), b"")
        self.assertEqual(client.get_lock_type(), 5)
        self.assertEqual(client.write(QUERY_PAN, 1000), len(QUERY_PAN))
        self.assertEqual(read_exactly(client, len(PAN_ANSWER_AT_0)), PAN_ANSWER_AT_0, daemon.err())
        self.assertTrue(camera.wait_for("query-pan"), camera.out())
        client.unlock()
        self.assertFalse(client.locked)
        self.assertEqual(client.close(), 0)
        self.assertEqual(client.get_port_status(), GyrantPorts.PortStatus.CLOSED)
        ok, retries = client.get_read_retries()
        self.assertTrue(ok)
        self.assertEqual(retries, 30)
        self.assertEqual(daemon.stop(), 0, daemon.err())


class Coax(WithSysrootAndBus):
    def test_query_through_the_encoder(self):
        self.start([PTZ_SIM, "encoder"], "ptz-sim: encoder with camera 1 on ")
        port = GyrantPorts.PortCoax.new(1)
        port.config(GyrantPorts.PortConfig.new_coax("coaxctrl"))
        self.assertGreaterEqual(port.open(), 0)
        self.assertEqual(port.write(QUERY_PAN, 1000), len(QUERY_PAN))
        self.assertEqual(read_exactly(port, len(PAN_ANSWER_AT_0)), PAN_ANSWER_AT_0)
        self.assertEqual(port.close(), 0)


if __name__ == "__main__":
    unittest.main()
