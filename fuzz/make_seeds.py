#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Each seed is a small valid or nearly valid input. The receivers' inputs
start with the parameters the target reads (see the comment at the top of
each fuzz_*.cc), followed by the bytes the peer sends. Seeds added by hand
(inputs of past findings) are left alone; running the script again rewrites
only its own files.
"""

import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

# Message types
SERIAL_DATA, LOCK_REQ, LOCK_RESP, CONFIG_REQ = 1, 2, 3, 4
CONNECT_REQ, CONNECT_RESP, LINK_REQ, LINK_RESP = 5, 6, 7, 8


def header(kind, length=0, status=0, lock_type=0, version=(0, 1, 1)):
    return bytes(version) + bytes([kind]) + struct.pack(">H", length) + bytes([status, lock_type])


def message(kind, payload=b"", **fields):
    return header(kind, len(payload), **fields) + payload


def u8(*values):
    return bytes(values)


def u16(value):
    return struct.pack(">H", value)


def item32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def item_string(text):
    if text is None:
        return item32(0xFFFFFFFF)
    data = text.encode() if isinstance(text, str) else text
    return item32(len(data)) + data


def serial_record(mode="RS485", baud=9600, data_bits=8, stop_bits=1, parity="None", rtscts=0, xonxoff=0, bias=1,
                  termination=0):
    return (item32(1) + item_string(mode) + item32(baud) + item32(data_bits) + item32(stop_bits) +
            item_string(parity) + item32(rtscts) + item32(xonxoff) + item32(bias) + item32(termination))


def coax_record(mode="coax"):
    return item32(2) + item_string(mode)


NONE_RECORD = item32(0)
CHALLENGE = bytes(range(64))


def seeds():
    s = {}

    s["fuzz_get_connect_req"] = {
        "valid": header(CONNECT_REQ),
        "wrong_type": header(CONFIG_REQ),
        "bad_version": header(CONNECT_REQ, version=(0, 2, 0)),
        "short": header(CONNECT_REQ)[:5],
    }

    # flags, retries
    s["fuzz_get_connect_resp"] = {
        "ok_no_payload": u8(0, 0) + header(CONNECT_RESP),
        "ok_challenge": u8(0, 1) + message(CONNECT_RESP, CHALLENGE),
        "challenge_cut": u8(0, 1) + header(CONNECT_RESP, 64) + CHALLENGE[:20],
        "no_payload_pointer": u8(1, 0) + message(CONNECT_RESP, CHALLENGE),
        "bad_length": u8(0, 0) + message(CONNECT_RESP, b"0123456789"),
        "refused": u8(0, 0) + header(CONNECT_RESP, status=3),
        "wrong_type": u8(0, 2) + header(LINK_RESP),
        "half_header": u8(0, 2) + header(CONNECT_RESP)[:3],
    }

    # flags, expected length
    s["fuzz_get_link_req"] = {
        "valid": u8(0) + u16(4) + message(LINK_REQ, b"abcd"),
        "no_length": u8(0) + u16(0) + header(LINK_REQ),
        "length_differs": u8(0) + u16(8) + message(LINK_REQ, b"abcd"),
        "payload_cut": u8(0) + u16(6) + header(LINK_REQ, 6) + b"abc",
        "no_pointer": u8(1) + u16(4) + message(LINK_REQ, b"abcd"),
        "bad_version": u8(0) + u16(0) + header(LINK_REQ, version=(1, 1, 1)),
    }

    # retries
    s["fuzz_get_link_resp"] = {
        "ok": u8(0) + header(LINK_RESP),
        "status": u8(1) + header(LINK_RESP, status=2),
        "wrong_type": u8(0) + header(LINK_REQ),
        "empty": u8(2),
    }

    # time-out choice
    config_payloads = {
        "serial": serial_record(),
        "serial_rs232": serial_record("RS232", 115200, 7, 2, "Even", 1, 1, 0, 1),
        "coax": coax_record(),
        "none": NONE_RECORD,
        "null_strings": serial_record(None, parity=None),
        "cut_short": serial_record()[:17],
        "unknown_type": item32(3) + item_string("x"),
    }
    s["fuzz_get_config_req"] = {name: u8(0) + message(CONFIG_REQ, payload) for name, payload in config_payloads.items()}
    s["fuzz_get_config_req"].update({
        "empty_payload": u8(0) + header(CONFIG_REQ),
        "payload_cut": u8(0) + header(CONFIG_REQ, 40) + serial_record()[:12],
        "waits": u8(255) + message(CONFIG_REQ, coax_record()),
    })

    # flags, buffer size
    s["fuzz_get_generic_req"] = {
        "lock_req": u8(0) + u16(64) + header(LOCK_REQ, lock_type=1),
        "data": u8(0) + u16(16) + message(SERIAL_DATA, b"\xff\x01\x00\x04"),
        "exact_fit": u8(0) + u16(4) + message(SERIAL_DATA, b"\xff\x01\x00\x04"),
        "too_long": u8(0) + u16(3) + message(SERIAL_DATA, b"\xff\x01\x00\x04"),
        "config": u8(3) + u16(256) + message(CONFIG_REQ, serial_record()),
        "negative_size": u8(0) + u16(0xFFFF) + message(SERIAL_DATA, b"a"),
        "payload_cut": u8(0) + u16(64) + header(SERIAL_DATA, 10) + b"abc",
    }

    # lock type, flags, buffer size, fill, pending, retries
    def lock(lock_type=1, flags=1, size=64, fill=0, pending=0, retries=0):
        return u8(lock_type, flags) + u16(size) + u16(fill) + u16(pending) + u8(retries)

    granted = header(LOCK_RESP, lock_type=1)
    s["fuzz_get_lock_resp"] = {
        "granted": lock() + granted,
        "granted_temporary": lock(flags=0) + granted,
        "data_first": lock() + message(0, b"abc") + granted,
        "config_first": lock(flags=0) + message(CONFIG_REQ, serial_record()) + granted,
        "pending_first": lock(pending=2, fill=3) + b"xy" + granted,
        "buffer_full": lock(size=4) + message(0, b"abcde") + granted,
        "refused": lock() + header(LOCK_RESP, status=1, lock_type=1),
        "undefined_type": lock() + header(LOCK_RESP),
        "other_type": lock(lock_type=3) + granted,
        "wrong_message": lock(retries=1) + header(LINK_RESP),
        "pending_cut": lock(pending=10) + b"abc",
    }

    # buffer size, pending, time-out choice, flags
    def serial(size=16, pending=0, timeout=0, flags=0):
        return u16(size) + u16(pending) + u8(timeout, flags)

    s["fuzz_get_serial_data"] = {
        "one": serial() + message(SERIAL_DATA, b"\xff\x01\x00\x00\x00\x00\x01"),
        "two": serial() + message(SERIAL_DATA, b"abc") + message(0, b"defg"),
        "pending": serial(pending=3) + b"xyz" + message(SERIAL_DATA, b"abc"),
        "config": serial() + message(CONFIG_REQ, serial_record()),
        "small_buffer": serial(size=2) + message(SERIAL_DATA, b"abcdef"),
        "cut": serial(timeout=255) + header(SERIAL_DATA, 20) + b"abc",
        "empty_messages": serial(size=4) + header(0) + header(0) + message(0, b"ab"),
    }

    # header time-out, header retries, flags, length, data time-out, data retries
    def read(flags=1, length=0, retries=0):
        return u8(0, retries, flags) + u16(length) + u8(0, retries)

    s["fuzz_read_message"] = {
        "whole": read() + message(SERIAL_DATA, b"hello"),
        "given_length": read(flags=0, length=3) + message(SERIAL_DATA, b"hello"),
        "short_header": read(retries=1) + header(SERIAL_DATA)[:6],
        "short_payload": read(retries=2) + header(SERIAL_DATA, 9) + b"abc",
    }

    s["fuzz_config_deserialize"] = dict(config_payloads)
    s["fuzz_config_deserialize"].update({
        "embedded_nul": serial_record("RS4\x0085", parity="Odd\x00x"),
        "huge_string": item32(2) + item32(0x7FFFFFFF) + b"abc",
        "trailing_bytes": coax_record() + b"more",
        "negative_numbers": serial_record(baud=-1, data_bits=-5),
    })

    # port, then the record
    s["fuzz_serial_reconfigure"] = {
        "no_device": u8(0) + serial_record(),
        "pty_rs232": u8(1) + serial_record("RS232", 115200, 7, 2, "Even", 1, 1, 0, 1),
        "pty_rs422": u8(1) + serial_record("RS422", 19200, 8, 1, "Odd", 0, 0, 1, 1),
        "four_wire": u8(1) + serial_record("RS485_4", 4800, 8, 2, "Mark"),
        "out_of_range": u8(1) + serial_record("RS232", 921600, 5, 3, "Space", 2, 7),
        "unknown_names": u8(0) + serial_record("RS999", parity="Often"),
        "null_names": u8(1) + serial_record(None, parity=None),
        "coax": u8(0) + coax_record(),
        "cut_short": u8(1) + serial_record()[:30],
        "no_entry": u8(2) + serial_record("RS232", 38400),
    }

    # port, flags, then the record
    s["fuzz_serial_config"] = {
        "no_device": u8(0, 0) + serial_record(),
        "pty_open": u8(1, 1) + serial_record("RS232", 115200, 7, 2, "Even", 1, 1, 0, 1),
        "pty_rs422": u8(1, 1) + serial_record("RS422", 19200, 8, 1, "None", 0, 0, 1, 1),
        "four_wire": u8(1, 1) + serial_record("RS485_4", 4800, 8, 2, "None"),
        "falls_back": u8(2, 0) + serial_record("RS232", 9600),
        "odd_values": u8(1, 1) + serial_record("RS485", 12345, 5, 3, "Space", 2, 7, 9, 9),
        "unknown_names": u8(1, 1) + serial_record("RS999", parity="Often"),
        "null_names": u8(0, 1) + serial_record(None, parity=None),
        "coax": u8(1, 1) + coax_record(),
        "cut_short": u8(1, 0) + serial_record()[:30],
    }

    # flags, device byte count, device bytes, first stream length, streams
    def clients(first, second=b"", device=b"", flags=None):
        if flags is None:
            flags = (1 if second else 0) | (2 if device else 0)
        return u8(flags, len(device)) + device + u16(len(first)) + first + second

    handshake = header(CONNECT_REQ) + message(CONFIG_REQ, serial_record())
    lock_req = header(LOCK_REQ, lock_type=1)
    release = header(LOCK_REQ, lock_type=3)
    data = message(SERIAL_DATA, b"\xff\x01\x00\x04\x00\x00\x05")
    gap = message(9, item32(3))
    s["fuzz_portmanagerd_clients"] = {
        "session": clients(handshake + lock_req + data + release),
        "no_record": clients(header(CONNECT_REQ) + header(CONFIG_REQ) + lock_req + data),
        "two_clients": clients(handshake + lock_req + data, handshake + lock_req + data + release),
        "device_answers": clients(handshake + lock_req + gap + data, device=b"\xff\x01\x00\x00\x00\x00\x01"),
        "data_unlocked": clients(handshake + data, handshake + lock_req),
        "reconfigure": clients(handshake + message(CONFIG_REQ, coax_record()) + message(CONFIG_REQ, b"\x00\x00")),
        "bad_version": clients(header(CONNECT_REQ, version=(0, 1, 2))),
        "wrong_order": clients(message(CONFIG_REQ, serial_record()) + header(CONNECT_REQ)),
        "too_long": clients(handshake + header(SERIAL_DATA, 5000)),
        "half_message": clients(handshake + header(SERIAL_DATA, 10) + b"abc", flags=2),
        "lock_undefined": clients(handshake + header(LOCK_REQ), flags=2),
        "echo": clients(handshake + lock_req + data + data, flags=2 | 4),
        "echo_two_traced": clients(handshake + lock_req + data, handshake + lock_req + data, flags=1 | 2 | 4 | 8),
        "traced": clients(handshake + lock_req + data + release, device=b"\x01\x02", flags=2 | 8),
    }

    s["fuzz_camelcase"] = {
        "baud_rate": b"BaudRate",
        "rtscts": b"FlowControlRTSCTS",
        "rts_port": b"RTSPort",
        "digit": b"Port2Mode",
        "lower": b"already_lower",
        "utf8": "PortMödeÄ".encode(),
        "empty": b"",
    }

    s["fuzz_shell_settings"] = {
        "plain": b"SERIAL0_MODE=RS485\nSERIAL0_BIAS=yes\nSERIAL0_TERMINATION=0\n",
        "quoted": b"export SERIAL1_MODE='RS422'\nSERIAL1_BIAS=\"true\" # on\nSERIAL1_TERMINATION=\\1\n",
        "escapes": b'SERIAL0_MODE="RS\\"4\\$85"\n',
        "no_expansion": b"SERIAL0_MODE=$(reboot)\nSERIAL0_BIAS=`id`\nSERIAL1_MODE=$HOME\n",
        "commands": b"SERIAL0_MODE=RS232; reboot\nSERIAL0_BIAS=1 && x\nrm -rf /\n",
        "unterminated": b"SERIAL0_MODE='RS485\nSERIAL0_BIAS=\"no\n",
        "crlf_comments": b"# settings\r\n\r\nSERIAL0_MODE=RS232\r\nSERIAL0_MODE=RS485_4\r\n",
        "words_after": b"SERIAL0_MODE=RS485 extra\nSERIAL0_TERMINATION=Yes\n",
    }

    s["fuzz_portmanagerd_conf"] = {
        "pty": b"[Port 0]\nKind=pty\nDevice=/dev/ttyS1\n",
        "everything": (b"[Daemon]\nSocketGroup=ptz\nPtzServerEnabled=true\nLockLease=5000\nGapTime=10\n"
                       b"MaxGapTime=1000\nMaxClients=8\n\n[Port 0]\nKind=serial\nSerialIndex=0\n\n"
                       b"[Port 1]\nKind=coax\nCoaxChannel=0\nMaxClients=2\n\n[Port 2]\nKind=i2c\n"
                       b"I2cDevice=/dev/i2c-1\nI2cAddress=0x50\nIrqPin=PTZ_IRQ\nMaxWriteSize=32\nReadSize=16\n\n"
                       b"[Port 255]\nKind=dummy\n"),
        "echo": b"[Port 1]\nKind=echo\nGapTime=5\n",
        "gap_above_max": b"[Daemon]\nGapTime=2000\nMaxGapTime=1000\n[Port 3]\nKind=dummy\n",
        "bad_group": b"[Port 07]\nKind=dummy\n[Port 256]\nKind=dummy\n[Other]\nX=1\n",
        "wrong_keys": b"[Port 0]\nKind=pty\nDevice=relative/path\nSerialIndex=1\n",
        "bad_numbers": b"[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=0x80\nIrqPin=\nMaxWriteSize=0\nReadSize=-1\n",
        "no_ports": b"[Daemon]\nMaxClients=0\n",
        "broken": b"[Port 0\nKind=dummy\n",
    }

    general = b"[General]\nSerialPorts=2\n\n"
    port0 = (b"[SerialPort0]\nDevice=/dev/ttyS0\nRS232=true\nRS485_2W=true\nRS485_4W=false\nRS422=true\n"
             b"RTS_CTS=true\nXONXOFF=false\nRS485Bias=true\nRS485Termination=true\nRS485RTS_Active_High=false\n")
    s["fuzz_serial_conf"] = {
        "two_ports": general + port0 + port0.replace(b"0]", b"1]").replace(b"ttyS0", b"ttyS1"),
        "missing_group": general + port0,
        "missing_keys": b"[General]\nSerialPorts=1\n[SerialPort0]\nDevice=/dev/ttyUSB0\nRS232=maybe\n",
        "no_count": b"[General]\n# no ports\n" + port0,
        "negative": b"[General]\nSerialPorts=-3\n",
        "zero": b"[General]\nSerialPorts=0\n",
        "not_a_number": b"[General]\nSerialPorts=two\n",
        "broken_syntax": b"[General\nSerialPorts=1\n",
    }
    return s


def main():
    for target, files in seeds().items():
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
