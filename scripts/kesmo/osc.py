"""OSC 1.0 encoding (big-endian, 4-byte padding) and a reader for the
messages a server sends back."""

import struct


class Typed:
    """An argument with an explicit type tag and its raw payload bytes.

    Used by fuzzers to send tags and payloads that a well-behaved client
    never would (lying blob lengths, unknown tags)."""

    def __init__(self, tag, payload=b""):
        self.tag = tag
        self.payload = payload


def _pad(data):
    return data + b"\0" * ((4 - len(data) % 4) % 4)


def osc_string(text):
    raw = text.encode() if isinstance(text, str) else text
    return raw + b"\0" * (4 - len(raw) % 4)


def osc_blob(data):
    return struct.pack(">i", len(data)) + _pad(data)


def osc_message(address, *args):
    tags = ","
    payload = b""
    for arg in args:
        if isinstance(arg, Typed):
            tags += arg.tag
            payload += arg.payload
        elif isinstance(arg, bool):
            tags += "T" if arg else "F"
        elif isinstance(arg, int):
            tags += "i"
            payload += struct.pack(">i", arg)
        elif isinstance(arg, float):
            tags += "f"
            payload += struct.pack(">f", arg)
        elif isinstance(arg, str):
            tags += "s"
            payload += osc_string(arg)
        elif isinstance(arg, (bytes, bytearray)):
            tags += "b"
            payload += osc_blob(bytes(arg))
        else:
            raise TypeError("cannot send %r over OSC" % (arg,))
    return osc_string(address) + osc_string(tags) + payload


def osc_bundle(time_tag, messages):
    data = b"#bundle\0" + struct.pack(">Q", time_tag)
    for message in messages:
        data += struct.pack(">i", len(message)) + message
    return data


def _read_string(data, pos):
    end = data.index(b"\0", pos)
    text = data[pos:end].decode(errors="replace")
    return text, (end + 4) & ~3


def osc_parse(data):
    """Returns (address, tags, args) of one OSC message."""
    address, pos = _read_string(data, 0)
    if pos >= len(data) or data[pos:pos + 1] != b",":
        return address, "", []
    tags, pos = _read_string(data, pos)
    args = []
    for tag in tags[1:]:
        if tag == "i":
            args.append(struct.unpack_from(">i", data, pos)[0])
            pos += 4
        elif tag == "f":
            args.append(struct.unpack_from(">f", data, pos)[0])
            pos += 4
        elif tag == "s":
            text, pos = _read_string(data, pos)
            args.append(text)
        elif tag == "b":
            size = struct.unpack_from(">i", data, pos)[0]
            args.append(data[pos + 4:pos + 4 + size])
            pos += 4 + ((size + 3) & ~3)
        elif tag == "d":
            args.append(struct.unpack_from(">d", data, pos)[0])
            pos += 8
        elif tag == "h":
            args.append(struct.unpack_from(">q", data, pos)[0])
            pos += 8
        else:
            args.append(tag)
    return address, tags, args
