"""Reads JACK's machine-wide server registry.

JACK (jackd2) keeps one shared-memory registry per machine,
/dev/shm/jack-shm-registry, with room for 8 servers. A server takes a slot
when it starts and gives it back when it shuts down cleanly; a server that
is killed keeps its slot, and JACK reclaims such a slot only when a server
of the same name starts again. Reading the slots lets the rig say why a
server could not start, and find the stale slots of its own names.

The layout read here is jackd2's (checked against 1.9.21 on x86_64): a
header (magic "JACK", protocol, shm type, size, header length, entry
length), then 8 server entries of a pid (int32) and a name of 257 bytes,
padded to 264 bytes. A server registers under the name
"jack-<uid>:<server name>:".
"""

import errno
import os
import re
import struct

REGISTRY = "/dev/shm/jack-shm-registry"
MAGIC = 0x4A41434B
MAX_SERVERS = 8
_SERVERS_AT = 24
_SERVER_SIZE = 264
_NAME_SIZE = 257


class Slot:
    """One taken slot: the registered server name, the JACK name a client
    uses (JACK_DEFAULT_SERVER), the owner's pid and whether it still runs."""

    def __init__(self, registered, pid):
        self.registered = registered
        self.pid = pid
        match = re.match(r"^jack-(\d+):(.*):$", registered)
        self.uid = int(match.group(1)) if match else None
        self.name = match.group(2) if match else registered
        self.alive = pid_alive(pid)

    def describe(self):
        owner = "" if self.uid in (None, os.getuid()) else ", user %d" % self.uid
        state = "running" if self.alive else "stale: its process is gone"
        return "%r (pid %d%s, %s)" % (self.name, self.pid, owner, state)


def pid_alive(pid):
    """Whether a process with this pid exists (JACK's own test for a
    registered server)."""
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except OSError as error:
        return error.errno != errno.ESRCH
    return True


def parse(data):
    """The taken slots of a registry's bytes; raises ValueError when the
    bytes are not a registry of the layout above."""
    if len(data) < _SERVERS_AT + MAX_SERVERS * _SERVER_SIZE:
        raise ValueError("%d bytes are too short for a JACK registry" % len(data))
    magic, = struct.unpack_from("<I", data, 0)
    header_length, = struct.unpack_from("<i", data, 16)
    if magic != MAGIC or header_length != _SERVERS_AT + MAX_SERVERS * _SERVER_SIZE:
        raise ValueError("not a JACK registry of the known layout")
    slots = []
    for i in range(MAX_SERVERS):
        at = _SERVERS_AT + i * _SERVER_SIZE
        pid, = struct.unpack_from("<i", data, at)
        if pid:
            raw = data[at + 4:at + 4 + _NAME_SIZE].split(b"\0", 1)[0]
            slots.append(Slot(raw.decode(errors="replace"), pid))
    return slots


def read(path=REGISTRY):
    """The taken slots, [] when there is no registry yet."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return parse(data)


def describe(path=REGISTRY):
    """A sentence on how full the registry is and who holds its slots."""
    try:
        slots = read(path)
    except (OSError, ValueError) as error:
        return "JACK's server registry %s could not be read (%s)" % (path, error)
    if not slots:
        return "JACK's server registry has all %d slots free" % MAX_SERVERS
    stale = sum(1 for s in slots if not s.alive)
    head = "JACK's server registry is full" if len(slots) >= MAX_SERVERS else "JACK's server registry"
    text = "%s: %d of %d slots taken" % (head, len(slots), MAX_SERVERS)
    if stale:
        text += " (%d stale)" % stale
    return text + ", by " + ", ".join(s.describe() for s in slots)


def is_full(path=REGISTRY):
    try:
        return len(read(path)) >= MAX_SERVERS
    except (OSError, ValueError):
        return False
