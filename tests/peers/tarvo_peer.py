#!/usr/bin/env python3
"""A remote device of the serial device network, written from the wire layouts
alone: frames (mode, length, CRC-16/X.25 of the head, payload, CRC of the
payload), the network header (version, presence bits, flags, hops+1, type,
proto, content, then the present values) and values (a type byte and the
payload, big-endian). It runs one scenario against the controller and prints
one JSON line of what it saw; the exit code is 0 when every step was answered.

usage: tarvo_peer.py TTY REMOTE_UUID WRITABLE_ID READONLY_ID BINDER_UUID SPOOF_UUID
"""
import json
import os
import select
import struct
import sys
import time
import uuid

UNACK, REQUEST, RESPONSE = 5, 8, 9
NONE, UI8, UI16, UI64, BOOL, STRING, UUID = 0, 1, 2, 4, 9, 12, 14
SIZES = {0: 0, 1: 1, 2: 2, 3: 4, 4: 8, 5: 1, 6: 2, 7: 4, 8: 8, 9: 1, 10: 4, 11: 8, 14: 16, 15: 6, 16: 6, 17: 0}


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def frame(mode, payload=b""):
    head = bytes([mode]) + struct.pack(">H", len(payload))
    out = head + struct.pack(">H", crc16(head))
    if payload:
        out += payload + struct.pack(">H", crc16(payload))
    return out


def value(kind, v=None):
    if kind == NONE:
        return bytes([NONE])
    if kind in (UI8, BOOL):
        return bytes([kind, v])
    if kind == UI16:
        return bytes([kind]) + struct.pack(">H", v)
    if kind == UI64:
        return bytes([kind]) + struct.pack(">Q", v)
    if kind == STRING:
        return bytes([kind]) + v.encode() + b"\0"
    if kind == UUID:
        return bytes([kind]) + uuid.UUID(v).bytes
    raise ValueError(kind)


def read_value(data, at):
    kind = data[at]
    at += 1
    if kind == STRING:
        end = data.index(0, at)
        return (kind, data[at:end].decode(errors="replace")), end + 1
    if kind == 13:
        n = data[at]
        return (kind, data[at + 1:at + 1 + n]), at + 1 + n
    n = SIZES[kind]
    raw = data[at:at + n]
    if kind == UUID:
        return (kind, str(uuid.UUID(bytes=bytes(raw)))), at + n
    return (kind, int.from_bytes(raw, "big") if n else None), at + n


def message(kind, src, method, body, function=None, channel=None, msg_id=1):
    fields = [(0x01, value(UI16, msg_id)), (0x02, value(UI64, 0)), (0x08, value(UUID, src))]
    if function is not None:
        fields.append((0x20, value(STRING, function)))
    if channel is not None:
        fields.append((0x40, value(UI8, channel)))
    fields.append((0x80, value(STRING, method)))
    presence = 0
    for bit, _ in fields:
        presence |= bit
    head = bytes([1, presence, 0, 1, kind, 1, 0])
    return head + b"".join(v for _, v in fields) + body


def parse(payload):
    presence, kind = payload[1], payload[4]
    names = ["id", "sequence", "network", "src", "dst", "function", "channel", "method"]
    at, header = 7, {"type": kind}
    for i, name in enumerate(names):
        if presence & (1 << i):
            header[name], at = read_value(payload, at)
    if payload[2] & 0x01:
        _, at = read_value(payload, at)
        at += 8
    if payload[2] & 0x04:
        at += 2
    header["body"] = payload[at:]
    return header


class Line:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.pending = b""
        self.next_beat = 0.0

    def send(self, data):
        os.write(self.fd, data)

    def poll(self, seconds):
        """The messages that arrive within seconds, keeping the line alive."""
        end = time.monotonic() + seconds
        got = []
        while time.monotonic() < end:
            if time.monotonic() >= self.next_beat:
                self.send(frame(0xAA))
                self.next_beat = time.monotonic() + 0.5
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    self.pending += os.read(self.fd, 4096)
                except BlockingIOError:
                    pass
            got.extend(self.frames())
            if got:
                return got
        return got

    def frames(self):
        out = []
        while True:
            while self.pending and self.pending[0] not in (0xFF, 0xAA, 0xAB, 0xAC):
                self.pending = self.pending[1:]
            if len(self.pending) < 5:
                return out
            head = self.pending[:3]
            if struct.unpack(">H", self.pending[3:5])[0] != crc16(head):
                self.pending = self.pending[1:]
                continue
            n = struct.unpack(">H", head[1:3])[0]
            if n == 0:
                self.pending = self.pending[5:]
                continue
            if len(self.pending) < 5 + n + 2:
                return out
            payload = self.pending[5:5 + n]
            ok = struct.unpack(">H", self.pending[5 + n:7 + n])[0] == crc16(payload)
            self.pending = self.pending[7 + n:]
            if ok and head[0] == 0xFF:
                out.append(parse(payload))

    def wait(self, seconds, test):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for m in self.poll(end - time.monotonic()):
                if test(m):
                    return m
        return None


def method(m):
    return m.get("method", (None, None))[1]


def main():
    tty, remote, writable, readonly, binder, spoof = sys.argv[1:7]
    line = Line(tty)
    seen = {}
    line.poll(0.3)  # the controller's line comes up

    # Heartbeat as a request on the device's session: answered with {1}.
    line.send(frame(0xFF, message(REQUEST, remote, "Heartbeat", b"\x01", "test", 1, msg_id=11)))
    answer = line.wait(5, lambda m: method(m) == "Heartbeat" and m["type"] == RESPONSE)
    seen["heartbeat"] = answer is not None and answer["body"] == b"\x01"

    # A new peripheral with our value 1; the controller, a master without a value, adopts it and sends it back.
    body = b"\x01" + uuid.UUID(writable).bytes + b"\x01\x01" + value(BOOL, 1) + value(NONE)
    line.send(frame(0xFF, message(UNACK, remote, "Peripheral", body, "test", 1, msg_id=12)))
    echo = line.wait(5, lambda m: method(m) == "Peripheral" and m["body"][1:17] == uuid.UUID(writable).bytes)
    if echo is not None:
        local, at = read_value(echo["body"], 19)
        theirs, _ = read_value(echo["body"], at)
        seen["echo"] = [local[1], theirs[1]]

    # A peripheral the controller only reads: its point shows our value.
    body = b"\x01" + uuid.UUID(readonly).bytes + b"\x01\x01" + value(BOOL, 1) + value(NONE)
    line.send(frame(0xFF, message(UNACK, remote, "Peripheral", body, "test", 1, msg_id=13)))
    # The same from a device that is not the remote: never heard.
    spoofed = b"\x01" + uuid.UUID(int=uuid.UUID(writable).int + (1 << 80)).bytes + b"\x01\x01" + value(BOOL, 1) + value(NONE)
    line.send(frame(0xFF, message(UNACK, spoof, "Peripheral", spoofed, "test", 1, msg_id=14)))
    # A malformed body: cut inside the identity.
    line.send(frame(0xFF, message(UNACK, remote, "Peripheral", b"\x01\x02\x03", "test", 1, msg_id=15)))

    # Bind on the network's session: no function or channel in the header.
    body = b"\x01" + value(STRING, "test") + value(UI8, 2)
    line.send(frame(0xFF, message(REQUEST, binder, "Bind", body, msg_id=16)))
    answer = line.wait(5, lambda m: method(m) == "Bind" and m["type"] == RESPONSE)
    if answer is not None:
        seen["bind"] = [answer["body"][0], struct.unpack("b", answer["body"][1:2])[0]]
    line.poll(0.5)
    print(json.dumps(seen))
    ok = seen.get("heartbeat") and seen.get("echo") == [1, 1] and seen.get("bind") == [1, 0]
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
