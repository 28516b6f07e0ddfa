"""Test rig for the plug-ins inside a real headless scsynth.

A `Server` starts a private JACK server on the dummy driver and an scsynth
on free UDP ports with the built plug-ins, reads the server's standard
output line by line on a thread, sends OSC and waits for replies, and always
tears both processes down by PID. `SynthDef` writes synth definition files
so the query units can be placed in synths without sclang.

Only the Python standard library is used here; tests that look at the
rendered audio may use numpy on top.
"""

import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import uuid

PLUGIN_DIR = os.environ.get("KESMO_PLUGIN_DIR", "")
STOCK_PLUGIN_DIR = "/usr/lib/SuperCollider/plugins"
SOUNDS_DIR = "/usr/share/SuperCollider/sounds"
RECORDING = os.path.join(SOUNDS_DIR, "a11wlk01.wav")
PLUGINS = ("KesmoTalmera", "KesmoSuvasta", "KesmoPellorin")


# --------------------------------------------------------------------------
# OSC encoding and decoding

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


# --------------------------------------------------------------------------
# SynthDef files (format "SCgf", version 2)

def _pstring(text):
    raw = text.encode()
    return struct.pack(">B", len(raw)) + raw


class SynthDef:
    """A synth definition built unit by unit.

    `add` returns the unit's index; an input is either a float constant or a
    (unit index, output index) pair."""

    SCALAR, CONTROL, AUDIO = 0, 1, 2

    def __init__(self, name):
        self.name = name
        self.constants = []
        self.params = []  # (name, default)
        self.units = []

    def control(self, names_and_defaults):
        """Adds one Control unit with a settable output per parameter and
        returns {name: (unit, output)}."""
        first = len(self.params)
        self.params.extend(names_and_defaults)
        unit = self.add("Control", self.CONTROL, [], len(names_and_defaults), special=first)
        return {name: (unit, i) for i, (name, _) in enumerate(names_and_defaults)}

    def const(self, value):
        value = float(value)
        for i, existing in enumerate(self.constants):
            if struct.pack(">f", existing) == struct.pack(">f", value):
                return i
        self.constants.append(value)
        return len(self.constants) - 1

    def add(self, cls, rate, inputs, outputs, special=0, output_rate=None):
        encoded = []
        for source in inputs:
            if isinstance(source, tuple):
                encoded.append(source)
            else:
                encoded.append((-1, self.const(source)))
        out_rate = rate if output_rate is None else output_rate
        self.units.append((cls, rate, encoded, [out_rate] * outputs, special))
        return len(self.units) - 1

    def encode(self):
        data = b"SCgf" + struct.pack(">ih", 2, 1)
        data += _pstring(self.name)
        data += struct.pack(">i", len(self.constants))
        data += b"".join(struct.pack(">f", c) for c in self.constants)
        data += struct.pack(">i", len(self.params))
        data += b"".join(struct.pack(">f", float(d)) for _, d in self.params)
        data += struct.pack(">i", len(self.params))
        data += b"".join(_pstring(n) + struct.pack(">i", i) for i, (n, _) in enumerate(self.params))
        data += struct.pack(">i", len(self.units))
        for cls, rate, inputs, out_rates, special in self.units:
            data += _pstring(cls) + struct.pack(">biih", rate, len(inputs), len(out_rates), special)
            for unit, index in inputs:
                data += struct.pack(">ii", unit, index)
            data += b"".join(struct.pack(">b", r) for r in out_rates)
        data += struct.pack(">h", 0)
        return data


def query_def(plugin, name, params, record_buffer=None, out_bus=None, special=0, extra_controls=()):
    """A synth with one `<plugin>Query` unit.

    `params` is the ordered list of (control name, default) the unit reads
    after the identifier; "id" is always a control too. The unit's output is
    recorded into `record_buffer` (RecordBuf, no loop) and/or written to
    `out_bus`."""
    sd = SynthDef(name)
    controls = sd.control([("id", 0.0)] + list(params) + list(extra_controls))
    inputs = [0.0, controls["id"]] + [0.0] * special + [controls[n] for n, _ in params]
    query = sd.add(plugin + "Query", SynthDef.AUDIO, inputs, 1, special=special)
    if record_buffer is not None:
        # RecordBuf.ar(buf, offset, recLevel, preLevel, run, loop, trigger, doneAction, signal)
        sd.add("RecordBuf", SynthDef.AUDIO,
               [float(record_buffer), 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, (query, 0)], 1)
    if out_bus is not None:
        sd.add("Out", SynthDef.AUDIO, [float(out_bus), (query, 0)], 0)
    return sd


# --------------------------------------------------------------------------
# The server

def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ServerError(RuntimeError):
    pass


class Server:
    """A private jackd + scsynth pair. Use as a context manager."""

    def __init__(self, plugin_dir=None, sample_rate=48000, block=64, buffers=1024, verbosity=0,
                 extra_args=()):
        self.plugin_dir = plugin_dir or PLUGIN_DIR
        if not self.plugin_dir or not all(os.path.isdir(d) for d in self.plugin_dir.split(":")):
            raise ServerError("KESMO_PLUGIN_DIR does not name the built plug-ins: %r" % self.plugin_dir)
        self.sample_rate = sample_rate
        self.block = block
        self.buffers = buffers
        self.verbosity = verbosity
        self.extra_args = list(extra_args)
        self.jack_name = "kesmo" + uuid.uuid4().hex[:10]
        self.jackd = None
        self.scsynth = None
        self.port = None
        self.sock = None
        self.lines = queue.Queue()
        self.all_lines = []
        self.replies = queue.Queue()
        self.tmpdir = tempfile.mkdtemp(prefix="kesmo-e2e-")
        self._reader = None
        self._receiver = None
        self._stopping = False
        self._sync_id = 1000

    # lifecycle -------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _env(self):
        env = dict(os.environ)
        env["JACK_DEFAULT_SERVER"] = self.jack_name
        env["JACK_NO_START_SERVER"] = "1"
        return env

    def start(self):
        self.jackd = subprocess.Popen(
            ["jackd", "-n", self.jack_name, "--no-realtime", "-d", "dummy",
             "-r", str(self.sample_rate), "-p", str(self.block)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self._env(),
            start_new_session=True)
        deadline = time.time() + 20
        while True:
            probe = subprocess.run(["jack_lsp"], env=self._env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, timeout=10)
            if probe.returncode == 0 and b"system" in probe.stdout:
                break
            if self.jackd.poll() is not None or time.time() > deadline:
                raise ServerError("jackd did not start")
            time.sleep(0.1)

        for attempt in range(5):
            self.port = free_udp_port()
            self.scsynth = subprocess.Popen(
                ["scsynth", "-u", str(self.port), "-R", "0", "-D", "0",
                 "-b", str(self.buffers), "-V", str(self.verbosity),
                 "-U", self.plugin_dir + ":" + STOCK_PLUGIN_DIR] + self.extra_args,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self._env(),
                start_new_session=True)
            self._reader = threading.Thread(target=self._read_stdout, args=(self.scsynth,), daemon=True)
            self._reader.start()
            try:
                self.wait_line(r"SuperCollider 3 server ready\.", timeout=30)
                break
            except ServerError:
                self._kill(self.scsynth)
                self.scsynth = None
                if attempt == 4:
                    raise
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self._receiver = threading.Thread(target=self._receive, daemon=True)
        self._receiver.start()
        # Discard the start-up lines so tests see only their own.
        self.sync()
        self.drain_lines()

    def _read_stdout(self, proc):
        for raw in iter(proc.stdout.readline, b""):
            line = raw.decode(errors="replace").rstrip("\n")
            self.all_lines.append(line)
            self.lines.put(line)

    def _receive(self):
        self.sock.settimeout(0.2)
        while not self._stopping:
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                self.replies.put(osc_parse(data) + (data,))
            except (ValueError, struct.error, IndexError):
                self.replies.put(("<unparsable>", "", [], data))

    @staticmethod
    def _kill(proc, grace=5.0):
        if proc is None or proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=grace)

    def alive(self):
        return self.scsynth is not None and self.scsynth.poll() is None

    def stop(self):
        if self.scsynth is not None and self.scsynth.poll() is None and self.sock is not None:
            try:
                self.send("/quit")
                self.scsynth.wait(timeout=5)
            except (subprocess.TimeoutExpired, OSError):
                pass
        self._stopping = True
        self._kill(self.scsynth)
        self._kill(self.jackd)
        if self.sock is not None:
            self.sock.close()
        if self.port is not None:
            try:
                os.unlink("/dev/shm/SuperColliderServer_%d" % self.port)
            except OSError:
                pass
        shutil.rmtree(self.tmpdir, ignore_errors=True)

    # OSC ------------------------------------------------------------------

    def send(self, address, *args):
        self.send_raw(osc_message(address, *args))

    def cmd(self, name, *args):
        """Runs a plug-in command (the server's /cmd message)."""
        self.send("/cmd", name, *args)

    def send_raw(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.port))

    def send_anonymous(self, address, *args):
        """Sends from a socket that is closed at once, so no reply can
        reach this rig (a command 'without a reply address' as far as the
        test can observe)."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.sendto(osc_message(address, *args), ("127.0.0.1", self.port))

    def _next_reply(self, address, timeout):
        """Waits for the next reply to `address`; replies to other
        addresses that arrive meanwhile are kept for later."""
        deadline = time.time() + timeout
        kept = []
        try:
            while True:
                remaining = deadline - time.time()
                if remaining <= 0:
                    raise ServerError("no reply %s within %.1f s" % (address, timeout))
                try:
                    got = self.replies.get(timeout=remaining)
                except queue.Empty:
                    raise ServerError("no reply %s within %.1f s" % (address, timeout))
                if got[0] == address:
                    return got
                kept.append(got)
        finally:
            for item in kept:
                self.replies.put(item)

    def reply(self, address, timeout=10.0):
        """The argument list of the next reply to `address`."""
        return self._next_reply(address, timeout)[2]

    def reply_raw(self, address, timeout=10.0):
        """The bytes of the next reply to `address`."""
        return self._next_reply(address, timeout)[3]

    def pending_replies(self, address=None):
        """Every reply received so far (optionally only to `address`),
        removed from the queue."""
        out = []
        kept = []
        while True:
            try:
                got = self.replies.get_nowait()
            except queue.Empty:
                break
            if address is None or got[0] == address:
                out.append(got[2])
            else:
                kept.append(got)
        for item in kept:
            self.replies.put(item)
        return out

    def sync(self, timeout=60.0):
        """Round trip through /sync: every command sent before it, including
        asynchronous stages, has completed when it returns."""
        self._sync_id += 1
        token = self._sync_id
        self.send("/sync", token)
        deadline = time.time() + timeout
        while True:
            args = self.reply("/synced", timeout=max(0.01, deadline - time.time()))
            if args and args[0] == token:
                return

    # console ----------------------------------------------------------------

    def wait_line(self, pattern, timeout=10.0):
        """Waits for a console line matching the regular expression; returns
        the line. Lines before it are consumed."""
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while True:
            remaining = deadline - time.time()
            if remaining <= 0:
                raise ServerError("no console line /%s/ within %.1f s" % (pattern, timeout))
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                raise ServerError("no console line /%s/ within %.1f s" % (pattern, timeout))
            if rx.search(line):
                return line

    def drain_lines(self, settle=0.0):
        """Returns (and consumes) every console line printed so far, after
        waiting `settle` seconds for late ones."""
        if settle:
            time.sleep(settle)
        out = []
        while True:
            try:
                out.append(self.lines.get_nowait())
            except queue.Empty:
                return out

    def lines_after(self, name, *args, settle=0.3):
        """Runs a plug-in command, syncs, and returns the console lines it
        caused."""
        self.sync()
        self.drain_lines()
        self.pending_replies()
        self.cmd(name, *args)
        self.sync()
        return self.drain_lines(settle)

    # buffers and synths -----------------------------------------------------

    def read_sound(self, bufnum, path):
        self.send("/b_allocRead", bufnum, path, 0, 0)
        self.reply("/done", timeout=30)

    def alloc(self, bufnum, frames, channels=1):
        self.send("/b_alloc", bufnum, frames, channels)
        self.reply("/done", timeout=30)

    def buffer_info(self, bufnum):
        self.send("/b_query", bufnum)
        args = self.reply("/b_info")
        return {"frames": args[1], "channels": args[2], "rate": args[3]}

    def get_samples(self, bufnum, count, start=0, chunk=1000):
        """Reads `count` samples (interleaved) from a buffer in chunks."""
        out = []
        pos = start
        while pos < start + count:
            n = min(chunk, start + count - pos)
            self.send("/b_getn", bufnum, pos, n)
            args = self.reply("/b_setn", timeout=10)
            out.extend(args[3:3 + args[2]])
            pos += n
        return out

    def load_def(self, synthdef):
        self.send("/d_recv", synthdef.encode())
        self.reply("/done", timeout=10)

    def new_synth(self, def_name, node, controls=(), add_action=0, target=0):
        args = [def_name, node, add_action, target]
        for name, value in controls:
            args += [name, float(value)]
        self.send("/s_new", *args)

    def status(self):
        self.send("/status")
        args = self.reply("/status.reply")
        return {"ugens": args[1], "synths": args[2], "avg_cpu": args[5], "peak_cpu": args[6]}

    def make_sound(self, name, output_options, effects):
        """Writes a test sound with sox into the rig's temporary folder:
        sox -n <output options> <path> <effects>."""
        path = os.path.join(self.tmpdir, name)
        subprocess.run(["sox", "-n"] + list(output_options) + [path] + list(effects), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path


def wait_seconds(server, seconds):
    """Lets the server run for a while (its clock is the dummy JACK driver)."""
    time.sleep(seconds)
    if not server.alive():
        raise ServerError("scsynth died")


# --------------------------------------------------------------------------
# Table-driven command cases

class Case:
    """One row of a command table: what is sent, which replies must come
    back (address and exact arguments, in order), which replies must not,
    and the exact console lines it prints (in order, nothing else)."""

    def __init__(self, name, send, replies=(), lines=(), silent=(), settle=0.3):
        self.name = name
        self.send = list(send)          # [(plug-in command, args...)]
        self.replies = list(replies)    # [(address, [args])]
        self.lines = list(lines)        # exact lines, or compiled regexes
        self.silent = list(silent)      # addresses that must not reply
        self.settle = settle


def run_case(test, server, case):
    server.sync()
    server.drain_lines()
    server.pending_replies()
    for command in case.send:
        server.cmd(*command)
    for address, expected in case.replies:
        test.assertEqual(server.reply(address), list(expected), "%s: reply %s" % (case.name, address))
    server.sync()
    lines = server.drain_lines(case.settle)
    test.assertEqual(len(lines), len(case.lines), "%s: console lines %r" % (case.name, lines))
    for got, want in zip(lines, case.lines):
        if isinstance(want, str):
            test.assertEqual(got, want, case.name)
        else:
            test.assertRegex(got, want, case.name)
    for address in case.silent:
        test.assertEqual(server.pending_replies(address), [], "%s: unexpected %s" % (case.name, address))
