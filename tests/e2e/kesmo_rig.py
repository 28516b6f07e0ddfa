"""Test rig for the plug-ins inside a real headless scsynth.

A `Server` runs an scsynth on free UDP ports with the built plug-ins, as a
client of a private JACK server on the dummy driver, reads the server's
console line by line on a thread, sends OSC and waits for replies. The JACK
server is shared by every scsynth of the rig at the same sample rate and
block (`jack_server`), and no server process is a descendant of the test:
helper processes stop them cleanly when the test ends, fails or is killed
(see rig_processes.py).

The OSC encoding, the synth definition writer and the paths of the server's
files come from the `kesmo` package in scripts/, which the demo uses too.

Only the Python standard library is used here; tests that look at the
rendered audio may use numpy on top.
"""

import contextlib
import os
import queue
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

import jack_registry  # noqa: E402
import rig_processes  # noqa: E402
from kesmo.osc import Typed, osc_blob, osc_bundle, osc_message, osc_parse, osc_string  # noqa: E402,F401
from kesmo.paths import PLUGINS, RECORDING, SOUNDS_DIR, STOCK_PLUGIN_DIR, sound_frames  # noqa: E402,F401
from kesmo.synthdef import SynthDef, query_def  # noqa: E402,F401
from rig_processes import RegistryFull, ServerError  # noqa: E402,F401

PLUGIN_DIR = os.environ.get("KESMO_PLUGIN_DIR", "")
# Sample frames of the recording, read from its header.
RECORDING_FRAMES = sound_frames(RECORDING)


# Lines of the sanitizers' reports in a server's console.
SANITIZER_REPORT = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "SUMMARY: ")


def use_sanitizer_runtime():
    """The server is not instrumented: a plug-in built with AddressSanitizer
    loads only when the sanitizer runtime is preloaded into the server (and
    so into the processes the rig starts with it). Leak detection stays off
    there: the uninstrumented server exits with memory of its own still
    held, and those reports are not the plug-ins' faults."""
    if os.environ.get("KESMO_SANITIZE") != "address":
        return
    runtime = subprocess.run(["gcc", "-print-file-name=libasan.so"], check=True, stdout=subprocess.PIPE,
                             text=True).stdout.strip()
    os.environ["LD_PRELOAD"] = runtime
    os.environ["ASAN_OPTIONS"] = "detect_leaks=0"
    os.environ["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"


def command_values(params, **changes):
    """The values of a parameter list [(name, default), ...] in list order,
    as a command sends them (integers as integers), with `changes` by name."""
    return [int(v) if isinstance(v, int) else float(v) for v in (changes.get(n, d) for n, d in params)]


# --------------------------------------------------------------------------
# The server

def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def jack_server(sample_rate=48000, block=64, name=None, linger=None):
    """A private JACK server on the dummy driver, for a client the rig does
    not start itself (the language client boots its own scsynth, for
    instance). Yields the server's name, for JACK_DEFAULT_SERVER (set
    JACK_NO_START_SERVER=1 too, so that a client never starts a server of
    its own).

    Every `jack_server` and `Server` of the same sample rate and block
    shares one JACK server, which stays up while any of them is open. `name`
    and `linger` (seconds the server outlives its last user) are for the
    rig's own tests."""
    lease = rig_processes.acquire_jack(name or rig_processes.shared_jack_name(sample_rate, block),
                                       sample_rate, block,
                                       rig_processes.LINGER if linger is None else linger)
    try:
        yield lease.name
    finally:
        lease.release()


class Server:
    """An scsynth with the plug-ins, a client of the rig's JACK server at
    its sample rate and block. Use as a context manager.

    `lines` (consumed by `wait_line`, `drain_lines`, ...) holds the
    server's console: its standard output, where the server and the
    plug-ins print. What the process writes to its standard error (the JACK
    client library's messages, aborts) is kept apart in `stderr_lines`;
    `all_lines` is everything the process wrote, both streams."""

    def __init__(self, plugin_dir=None, sample_rate=48000, block=64, buffers=1024, verbosity=0,
                 extra_args=(), jack_name=None, jack_linger=None):
        self.plugin_dir = plugin_dir or PLUGIN_DIR
        if not self.plugin_dir or not all(os.path.isdir(d) for d in self.plugin_dir.split(":")):
            raise ServerError("KESMO_PLUGIN_DIR does not name the built plug-ins: %r" % self.plugin_dir)
        self.sample_rate = sample_rate
        self.block = block
        self.buffers = buffers
        self.verbosity = verbosity
        self.extra_args = list(extra_args)
        self._jack = jack_server(sample_rate, block, name=jack_name, linger=jack_linger)
        self.jack_name = None
        self.scsynth = None
        self.port = None
        self.sock = None
        self.lines = queue.Queue()
        self.all_lines = []
        self.stderr_lines = []
        self.replies = queue.Queue()
        self.tmpdir = tempfile.mkdtemp(prefix="kesmo-e2e-")
        self._readers = []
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
        return rig_processes.jack_env(self.jack_name)

    def start(self):
        self.jack_name = self._jack.__enter__()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self._receiver = threading.Thread(target=self._receive, daemon=True)
        self._receiver.start()
        for attempt in range(5):
            self.port = free_udp_port()
            shm = "/dev/shm/SuperColliderServer_%d" % self.port
            self.scsynth = rig_processes.Supervised(
                ["scsynth", "-u", str(self.port), "-R", "0", "-D", "0",
                 "-b", str(self.buffers), "-V", str(self.verbosity),
                 "-U", self.plugin_dir + ":" + STOCK_PLUGIN_DIR] + self.extra_args,
                env=self._env(), shm=shm, quit_port=self.port,
                record=os.path.join(rig_processes.STATE_DIR, "scsynth", "%d.json" % self.port))
            # Each attempt has its own lists: a failed one's late lines stay out.
            self.lines = queue.Queue()
            self.all_lines = []
            self.stderr_lines = []
            self._readers = [
                threading.Thread(target=self._read_stream,
                                 args=(self.scsynth.stdout, self.all_lines, self.lines.put), daemon=True),
                threading.Thread(target=self._read_stream,
                                 args=(self.scsynth.stderr, self.all_lines, self.stderr_lines.append),
                                 daemon=True)]
            for reader in self._readers:
                reader.start()
            try:
                self._wait_ready(timeout=30)
                self.sync()
                self._check_start()
                break
            except ServerError as error:
                self.scsynth.stop()
                self.scsynth = None
                if attempt == 4:
                    raise ServerError("scsynth did not start on the JACK server %s (%s); it said:\n  %s\n%s" % (
                        self.jack_name, error, "\n  ".join(self.all_lines[-20:]), jack_registry.describe()))
                sys.stderr.write("scsynth start %d failed, trying again: %s\n" % (attempt + 1, error))
        # Discard the start-up lines so tests see only their own.
        self.drain_lines()
        self.pending_replies()

    def _wait_ready(self, timeout):
        deadline = time.time() + timeout
        while True:
            try:
                return self.wait_line(r"SuperCollider 3 server ready\.", timeout=0.2)
            except ServerError:
                if self.scsynth.poll() is not None and self.lines.empty():
                    raise ServerError("scsynth exited with status %d" % self.scsynth.poll())
                if time.time() > deadline:
                    raise ServerError("scsynth was not ready within %.0f s" % timeout)

    # What the JACK client library prints when a client comes up broken
    # (see rig_processes.py).
    JACK_CLIENT_TROUBLE = re.compile(r"JackLinuxFutex|ResumeRefNum|JackShmReadWritePtr|Cannot open .* client")

    def _check_start(self):
        """Refuses a server whose JACK client is broken (it says so on
        standard error while it starts, before the /sync round trip that
        precedes this) or that does not run at the rate asked for (scsynth
        takes the JACK server's rate, whatever it is asked for)."""
        trouble = [l for l in self.stderr_lines if self.JACK_CLIENT_TROUBLE.search(l)]
        if trouble:
            raise ServerError("the JACK client of scsynth is broken: %s" % trouble[0])
        rates = [m.group(1) for m in map(re.compile(r"sample rate = (\d+)").search, self.all_lines) if m]
        if rates != [str(self.sample_rate)]:
            raise ServerError("scsynth on the JACK server %s runs at %s Hz, not %d" % (
                self.jack_name, " / ".join(rates) or "an unknown rate", self.sample_rate))

    @staticmethod
    def _read_stream(stream, everything, keep):
        for raw in iter(stream.readline, b""):
            line = raw.decode(errors="replace").rstrip("\n")
            everything.append(line)
            keep(line)
        stream.close()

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

    def alive(self):
        return self.scsynth is not None and self.scsynth.poll() is None

    def stop(self):
        """Quits scsynth (/quit, then SIGTERM and SIGKILL by its watchdog if
        it does not end) and gives the JACK server back."""
        if self.alive() and self.sock is not None:
            try:
                self.send("/quit")
                self.scsynth.wait(timeout=5)
            except (subprocess.TimeoutExpired, OSError):
                pass
        self._stopping = True
        try:
            if self.scsynth is not None:
                self.scsynth.stop()
                if self.stderr_lines:
                    # Not the console, but worth seeing when a test fails.
                    sys.stderr.write("scsynth on port %d wrote %d lines to its standard error; the first:\n  %s\n" % (
                        self.port, len(self.stderr_lines), "\n  ".join(self.stderr_lines[:5])))
        finally:
            if self.jack_name is not None:
                self.jack_name = None
                self._jack.__exit__(None, None, None)
            if self.sock is not None:
                self.sock.close()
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
