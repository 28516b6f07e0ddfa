"""The server processes of the test rig, and the helper processes that
watch them.

JACK holds at most 8 servers per machine (see jack_registry.py), and all
JACK servers of a machine share one registry of shared memory. A JACK
client that opens while other JACK servers start and stop sometimes comes
up broken: it cannot open ("Cannot open SuperCollider client"), or it runs
and prints "JackLinuxFutex::Signal name =  already deallocated!!" and
"ResumeRefNum error" on standard error at every cycle. With a JACK server
per test, 6 at once, a few scsynth starts in a hundred did; with JACK
servers that stay up while clients come and go, none did. So the rig does
not start a JACK server per test. One private JACK server per (sample rate,
block) is shared by every scsynth of the rig on the machine: it is started
by the first test that needs it, found by the others, and shut down once no
test has used it for a moment.

Test processes may be killed at any time (ctest kills a test that runs past
its TIMEOUT, and every process below it with SIGKILL). So no server is a
descendant of a test process:

- `keep-jack`: a keeper process, detached from the test, starts jackd and
  owns it. A test holds a lease on it: a shared flock on
  <state>/<name>.users, which the kernel drops when the test dies. The
  keeper shuts jackd down cleanly (SIGTERM, a wait, SIGKILL only after it)
  once no lease has been held for `linger` seconds.
- `watch`: a watchdog process, detached from the test, starts one scsynth
  with its output on pipes to the test and holds the read end of a
  "lifeline" pipe whose write end only the test has. When the test closes
  it, or dies, the watchdog stops scsynth the same clean way, removes the
  server's /dev/shm/SuperColliderServer_<port> segment and reports the exit.

Stale state of the rig's own names is cleaned by the next run: a JACK slot
of a rig name whose server is gone is reclaimed (a server of the same name
is started and shut down cleanly, which also removes that name's files in
/dev/shm), files in /dev/shm of a rig name that no slot holds are removed
once they are a minute old, and a SuperColliderServer segment recorded by a
watchdog that is gone is removed if it is still the file that watchdog saw.

The state folder is /tmp/kesmo-rig-<uid>; the shared JACK servers are named
kesmo-rig-<rate>-<block>.

Run as a script, this module is one of the helper processes.
"""

import fcntl
import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time

import jack_registry

HERE = os.path.abspath(__file__)
STATE_DIR = os.path.join("/tmp", "kesmo-rig-%d" % os.getuid())
SHARED_PREFIX = "kesmo-rig-"
# Names of JACK servers that this rig starts or started in earlier
# versions (kesmo followed by ten hex digits, one server per test).
RIG_JACK_NAMES = re.compile(r"^(kesmo-rig-[A-Za-z0-9.-]+|kesmo[0-9a-f]{10})$")
LINGER = 2.0          # seconds a shared JACK server outlives its last lease
STOP_GRACE = 10.0     # seconds between SIGTERM and SIGKILL
START_TIMEOUT = 20.0  # seconds for jackd to answer
LOCK_TIMEOUT = 120.0
# Seconds to wait for a running JACK server to free a slot when the
# registry is full (KESMO_RIG_SLOT_WAIT changes it).
SLOT_WAIT = float(os.environ.get("KESMO_RIG_SLOT_WAIT", "60"))


class ServerError(RuntimeError):
    """A server of the rig could not be started or reached."""


class RegistryFull(ServerError):
    """A JACK server could not start because JACK's registry of servers on
    this machine has no free slot."""


def shared_jack_name(sample_rate, block):
    return "%s%d-%d" % (SHARED_PREFIX, sample_rate, block)


def jack_env(name, base=None):
    env = dict(os.environ if base is None else base)
    env["JACK_DEFAULT_SERVER"] = name
    env["JACK_NO_START_SERVER"] = "1"
    return env


# --------------------------------------------------------------------------
# Small helpers

def _state_path(*parts):
    return os.path.join(STATE_DIR, *parts)


def _ensure_state_dir():
    os.makedirs(_state_path("scsynth"), exist_ok=True)


def process_running(pid, needle=None):
    """Whether `pid` is a live process (not a zombie) whose command line
    contains `needle`."""
    if not pid or pid <= 0:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        if state in ("Z", "X"):
            return False
        if needle is None:
            return True
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return needle.encode() in f.read()
    except (OSError, IndexError):
        return False


class _FileLock:
    """An flock held for a `with` block, waiting at most `timeout`."""

    def __init__(self, path, mode=fcntl.LOCK_EX, timeout=LOCK_TIMEOUT):
        self.path = path
        self.mode = mode
        self.timeout = timeout
        self.fd = None

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                fcntl.flock(self.fd, self.mode | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if time.monotonic() > deadline:
                    os.close(self.fd)
                    raise ServerError("waited %.0f s for the lock %s" % (self.timeout, self.path))
                time.sleep(0.02)

    def __exit__(self, *exc):
        os.close(self.fd)
        return False


def _try_lock(path, mode=fcntl.LOCK_EX):
    """An fd holding the lock, or None when someone else holds it."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, mode | fcntl.LOCK_NB)
        return fd
    except BlockingIOError:
        os.close(fd)
        return None


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _write_json(path, value):
    tmp = path + ".%d.tmp" % os.getpid()
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def stop_process(proc, grace=STOP_GRACE):
    """SIGTERM to the process group of `proc` (a Popen started in its own
    session), a wait, and SIGKILL only after it. Returns the exit code."""
    if proc.poll() is not None:
        return proc.returncode
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        return proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return proc.wait()


def stop_pid(pid, needle, grace=STOP_GRACE):
    """The same for a process that is not our child, after checking that
    it is the one we mean (its command line contains `needle`)."""
    if not process_running(pid, needle):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while process_running(pid, needle):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            break
        time.sleep(0.05)


def jack_answers(name, timeout=10):
    try:
        probe = subprocess.run(["jack_lsp"], env=jack_env(name), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return False
    return probe.returncode == 0 and b"system" in probe.stdout


def _jackd_command(name, sample_rate, block):
    return ["jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", str(sample_rate), "-p", str(block)]


def _start_jackd(name, sample_rate, block, log):
    """Starts jackd and waits until a client can reach it. Returns the
    Popen, or raises ServerError saying why it did not start."""
    try:
        proc = subprocess.Popen(_jackd_command(name, sample_rate, block), stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, env=jack_env(name),
                                start_new_session=True)
    except OSError as error:
        raise ServerError("jackd could not be run: %s" % error)
    deadline = time.monotonic() + START_TIMEOUT
    while not jack_answers(name):
        if proc.poll() is not None or time.monotonic() > deadline:
            how = ("exited with status %d" % proc.returncode if proc.poll() is not None else
                   "did not answer within %.0f s" % START_TIMEOUT)
            stop_process(proc)
            full, why = _why_jackd_failed(name, how, log)
            raise (RegistryFull if full else ServerError)(why)
        time.sleep(0.05)
    return proc


def _why_jackd_failed(name, how, log):
    """(registry full?, the failure in words, with what jackd said)."""
    output = ""
    if hasattr(log, "name"):
        log.flush()
        try:
            with open(log.name, errors="replace") as f:
                output = f.read()
        except OSError:
            pass
    # jackd's own words for a full registry.
    full = jack_registry.is_full() or "Too many servers" in output
    lines = [l for l in output.splitlines() if l.strip() and not l.startswith(("Copyright", "jackdmp ",
                                                                              "This is free", "under certain"))]
    text = "jackd -n %s could not start (it %s)" % (name, how)
    if full:
        text += ": " + jack_registry.describe() + \
            ". A running server frees its slot when it stops; a stale one when a server of the same name" \
            " starts and stops again (jackd -n NAME -d dummy, then Ctrl-C), or when no JACK server runs" \
            " and /dev/shm/jack-shm-registry is removed."
    else:
        text += "; " + jack_registry.describe()
    if lines:
        text += "\njackd said:\n  " + "\n  ".join(lines[-12:])
    return full, text


# --------------------------------------------------------------------------
# Stale state of the rig's own names

def reclaim_stale_jack_slots():
    """Frees the registry slots of rig names whose server is gone, by
    starting a server of the same name and shutting it down cleanly. Slots
    of other names are left alone. Returns the names reclaimed."""
    _ensure_state_dir()
    reclaimed = []
    try:
        slots = jack_registry.read()
    except (OSError, ValueError):
        return reclaimed
    stale = [s for s in slots if s.uid == os.getuid() and not s.alive and RIG_JACK_NAMES.match(s.name)]
    if not stale:
        return reclaimed
    with _FileLock(_state_path("sweep.lock")):
        for slot in stale:
            # A shared name is in use while someone holds its lock (its
            # keeper reclaims the slot itself when it starts jackd).
            held = None
            if slot.name.startswith(SHARED_PREFIX):
                held = _try_lock(_state_path(slot.name + ".lock"))
                if held is None:
                    continue
            try:
                if any(s.name == slot.name and not s.alive for s in jack_registry.read()):
                    with open(_state_path(slot.name + ".reclaim.log"), "w") as log:
                        try:
                            stop_process(_start_jackd(slot.name, 48000, 64, log))
                            reclaimed.append(slot.name)
                        except ServerError:
                            pass
                    _unlink(_state_path(slot.name + ".reclaim.log"))
            finally:
                if held is not None:
                    os.close(held)
    return reclaimed


ORPHAN_AGE = 60.0  # seconds: a starting server registers long before that


def remove_orphan_jack_files():
    """Removes the files in /dev/shm of rig-named JACK servers that no
    registry slot holds any more (a client that was still closing when its
    server stopped leaves its futex behind), once they are ORPHAN_AGE old.
    Returns the paths removed."""
    try:
        registered = {s.name for s in jack_registry.read() if s.uid == os.getuid()}
    except (OSError, ValueError):
        return []
    pattern = re.compile(r"^jack_(?:sem\.%d_)?(kesmo[A-Za-z0-9.-]*?)_" % os.getuid())
    removed = []
    now = time.time()
    for entry in os.listdir("/dev/shm"):
        match = pattern.match(entry)
        if not match or match.group(1) in registered:
            continue
        # The name is whatever precedes a "_" that no rig name contains.
        name = match.group(1)
        if not RIG_JACK_NAMES.match(name):
            continue
        path = os.path.join("/dev/shm", entry)
        try:
            if now - os.lstat(path).st_mtime > ORPHAN_AGE:
                os.unlink(path)
                removed.append(path)
        except OSError:
            pass
    return removed


def remove_stale_scsynth_segments():
    """Removes the SuperColliderServer segments recorded by watchdogs that
    are gone, if the file is still the one the watchdog saw."""
    _ensure_state_dir()
    removed = []
    folder = _state_path("scsynth")
    for entry in os.listdir(folder):
        if not entry.endswith(".json"):
            continue
        record = _read_json(os.path.join(folder, entry))
        if record is None:
            continue
        if process_running(record.get("watchdog")) or process_running(record.get("pid")):
            continue
        path = record.get("shm")
        try:
            if path and record.get("inode") is not None and os.stat(path).st_ino == record["inode"]:
                os.unlink(path)
                removed.append(path)
        except OSError:
            pass
        _unlink(os.path.join(folder, entry))
    return removed


# --------------------------------------------------------------------------
# Shared JACK servers

class JackLease:
    """A hold on a running JACK server: the server stays up while a lease
    is held. `name` is what clients put in JACK_DEFAULT_SERVER."""

    def __init__(self, name, fd, state):
        self.name = name
        self._fd = fd
        self.keeper_pid = state["keeper"]
        self.jackd_pid = state["jackd"]

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def _state_of(name):
    state = _read_json(_state_path(name + ".json"))
    if state is None:
        return None
    if process_running(state.get("keeper"), "keep-jack") and process_running(state.get("jackd"), name):
        return state
    # The keeper is gone (killed): end the jackd it left, which no one
    # else can have started under this name.
    stop_pid(state.get("jackd"), name)
    _unlink(_state_path(name + ".json"))
    return None


def jack_state(name):
    """The running keeper's record of the JACK server `name` ({"keeper",
    "jackd", "name", "rate", "block"}), or None."""
    state = _read_json(_state_path(name + ".json"))
    if state and process_running(state.get("keeper"), "keep-jack"):
        return state
    return None


def forget_jack_name(name):
    """Removes the state files of a JACK server name that will not be used
    again (the rig's tests use names of their own)."""
    for suffix in (".lock", ".users", ".log", ".keeper.log", ".reclaim.log", ".json"):
        _unlink(_state_path(name + suffix))


def acquire_jack(name, sample_rate, block, linger=LINGER):
    """A lease on the JACK server `name`, starting its keeper if none runs."""
    _ensure_state_dir()
    remove_stale_scsynth_segments()
    reclaim_stale_jack_slots()
    remove_orphan_jack_files()
    with _FileLock(_state_path(name + ".lock")):
        state = _state_of(name)
        if state is None:
            _spawn_keeper_when_a_slot_is_free(name, sample_rate, block, linger)
            state = _state_of(name)
            if state is None:
                raise ServerError("the JACK server %s stopped right after it started" % name)
        if state["rate"] != sample_rate or state["block"] != block:
            raise ServerError("the JACK server %s runs at %d Hz, block %d" % (name, state["rate"], state["block"]))
        fd = os.open(_state_path(name + ".users"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        fcntl.flock(fd, fcntl.LOCK_SH)
        return JackLease(name, fd, state)


def _detached(args, pass_fds=(), env=None, log_path=None):
    """Runs this module as a helper process that is no descendant of ours:
    the process started here forks the helper and exits at once."""
    log = open(log_path, "ab") if log_path else subprocess.DEVNULL
    try:
        launcher = subprocess.Popen([sys.executable, HERE] + args, pass_fds=pass_fds, env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                    start_new_session=True)
    finally:
        if log_path:
            log.close()
    if launcher.wait(timeout=30) != 0:
        raise ServerError("the rig's helper process did not start: %s" % " ".join(args[:1]))


def _read_line(fd, timeout):
    """One line from a pipe, b"" at EOF; raises ServerError on time-out."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            raise ServerError("no word from the rig's helper process within %.0f s" % timeout)
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def _spawn_keeper_when_a_slot_is_free(name, sample_rate, block, linger):
    """Starts the keeper; while JACK's registry is full and a server that
    still runs holds a slot (another test run, perhaps), waits up to
    SLOT_WAIT for it to stop. Slots that are stale are never freed by
    waiting."""
    deadline = time.monotonic() + SLOT_WAIT
    while True:
        try:
            return _spawn_keeper(name, sample_rate, block, linger)
        except RegistryFull as full:
            try:
                running = [s for s in jack_registry.read() if s.alive]
            except (OSError, ValueError):
                running = []
            if not running:
                raise
            if time.monotonic() > deadline:
                raise RegistryFull("%s\n(waited %.0f s for a running server to stop)" % (full, SLOT_WAIT)) from None
            time.sleep(0.5)


def _spawn_keeper(name, sample_rate, block, linger):
    ready_r, ready_w = os.pipe()
    try:
        _detached(["keep-jack", "--name", name, "--rate", str(sample_rate), "--block", str(block),
                   "--linger", str(linger), "--ready-fd", str(ready_w)],
                  pass_fds=(ready_w,), log_path=_state_path(name + ".keeper.log"))
        os.close(ready_w)
        ready_w = None
        word = _read_line(ready_r, START_TIMEOUT + STOP_GRACE + 10).decode(errors="replace")
    finally:
        if ready_w is not None:
            os.close(ready_w)
        os.close(ready_r)
    if word.startswith("fail "):
        failure = json.loads(word[5:])
        raise (RegistryFull if failure["full"] else ServerError)(failure["message"])
    if not word.startswith("ready"):
        raise ServerError("the keeper of the JACK server %s ended without a word" % name)


def _wait_for_clients_to_leave(name, timeout=STOP_GRACE):
    """Waits (bounded) until only the server's own ports are left: a
    client that is still closing when its server stops leaves its files in
    /dev/shm."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            probe = subprocess.run(["jack_lsp"], env=jack_env(name), stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=5)
        except subprocess.TimeoutExpired:
            return
        ports = probe.stdout.decode(errors="replace").split()
        if probe.returncode != 0 or all(p.startswith("system:") for p in ports):
            return
        time.sleep(0.1)


def _keep_jack(name, sample_rate, block, linger, ready_fd):
    """The keeper: owns jackd until no lease has been held for `linger` s."""
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    state_path = _state_path(name + ".json")
    with open(_state_path(name + ".log"), "w") as log:
        try:
            jackd = _start_jackd(name, sample_rate, block, log)
        except ServerError as error:
            failure = {"full": isinstance(error, RegistryFull), "message": str(error)}
            try:
                os.write(ready_fd, b"fail " + json.dumps(failure).encode() + b"\n")
            except OSError:
                pass  # the test that asked is gone
            return
        users = os.open(_state_path(name + ".users"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        idle_since = None
        try:
            _write_json(state_path, {"keeper": os.getpid(), "jackd": jackd.pid, "name": name,
                                     "rate": sample_rate, "block": block})
            try:
                os.write(ready_fd, b"ready %d\n" % jackd.pid)
            except OSError:
                pass  # the test that asked is gone; the next one finds the state file
            os.close(ready_fd)
            while not stop.wait(0.1):
                if jackd.poll() is not None:
                    return
                # While someone holds the name's lock a lease is being
                # taken; while someone holds a lease the server is in use.
                held = _try_lock(_state_path(name + ".lock"))
                if held is None:
                    idle_since = None
                    continue
                try:
                    try:
                        fcntl.flock(users, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        idle_since = None
                        continue
                    now = time.monotonic()
                    idle_since = idle_since or now
                    if now - idle_since >= linger:
                        _unlink(state_path)
                        _wait_for_clients_to_leave(name)
                        stop_process(jackd)
                        return
                    fcntl.flock(users, fcntl.LOCK_UN)
                finally:
                    os.close(held)
        finally:
            if jackd.poll() is None:
                stop_process(jackd)
            if (_read_json(state_path) or {}).get("keeper") == os.getpid():
                _unlink(state_path)
            os.close(users)


# --------------------------------------------------------------------------
# A process under a watchdog

class Supervised:
    """A server process started by a watchdog that is no descendant of this
    process. Its stdout and stderr are pipes to us (`stdout`, `stderr`:
    binary files). It is stopped cleanly (`stop`) when we ask or when this
    process dies. `shm` names a file the watchdog removes once the process
    has exited."""

    def __init__(self, command, env=None, shm=None, grace=5.0, record=None, quit_port=None):
        _ensure_state_dir()
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        life_r, life_w = os.pipe()
        status_r, status_w = os.pipe()
        args = ["watch", "--stdout-fd", str(out_w), "--stderr-fd", str(err_w), "--lifeline-fd", str(life_r),
                "--status-fd", str(status_w), "--grace", str(grace)]
        if shm:
            args += ["--shm", shm]
        if record:
            args += ["--record", record]
        if quit_port:
            args += ["--quit-port", str(quit_port)]
        try:
            _detached(args + ["--"] + list(command), pass_fds=(out_w, err_w, life_r, status_w), env=env,
                      log_path=_state_path("watchdog.log"))
        finally:
            for fd in (out_w, err_w, life_r, status_w):
                os.close(fd)
        self.stdout = os.fdopen(out_r, "rb")
        self.stderr = os.fdopen(err_r, "rb")
        self._lifeline = life_w
        self._status = status_r
        self.returncode = None
        self._exited = threading.Event()
        word = _read_line(status_r, 30).decode(errors="replace").split()
        if len(word) != 3 or word[0] != "pid":
            os.close(life_w)
            raise ServerError("the watchdog could not start %s: %s" % (command[0], " ".join(word)))
        self.pid = int(word[1])
        self.watchdog_pid = int(word[2])
        threading.Thread(target=self._wait_status, daemon=True).start()

    def _wait_status(self):
        data = b""
        while True:
            chunk = os.read(self._status, 4096)
            if not chunk:
                break
            data += chunk
        os.close(self._status)
        words = data.split()
        if len(words) >= 2 and words[0] == b"exit":
            self.returncode = int(words[1])
        elif self.returncode is None:
            self.returncode = -1  # the watchdog itself is gone
        self._exited.set()

    def poll(self):
        return self.returncode

    def wait(self, timeout=None):
        if not self._exited.wait(timeout):
            raise subprocess.TimeoutExpired(str(self.pid), timeout)
        return self.returncode

    def stop(self, timeout=30):
        """Lets the watchdog stop the process (if it still runs), waits for
        its report."""
        if self._lifeline is not None:
            os.close(self._lifeline)
            self._lifeline = None
        return self.wait(timeout)


def _quit_over_osc(proc, port, grace):
    """Asks an scsynth to quit (/quit on its UDP port), so that it closes
    its JACK client itself; returns whether it exited within `grace`."""
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        try:
            sock.sendto(b"/quit\0\0\0,\0\0\0", ("127.0.0.1", port))
        except OSError:
            return False
    try:
        proc.wait(timeout=grace)
        return True
    except subprocess.TimeoutExpired:
        return False


def _watch(command, stdout_fd, stderr_fd, lifeline_fd, status_fd, grace, shm, record, quit_port):
    """The watchdog: runs `command` until it exits or the lifeline closes."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout_fd, stderr=stderr_fd,
                                start_new_session=True)
    except OSError as error:
        os.write(status_fd, b"fail %s\n" % str(error).encode())
        return
    finally:
        os.close(stdout_fd)
        os.close(stderr_fd)
    entry = {"watchdog": os.getpid(), "pid": proc.pid, "shm": shm, "inode": None}
    try:
        if record:
            _write_json(record, entry)
        os.write(status_fd, b"pid %d %d\n" % (proc.pid, os.getpid()))
        while proc.poll() is None:
            if shm and record and entry["inode"] is None:
                try:
                    entry["inode"] = os.stat(shm).st_ino
                    _write_json(record, entry)
                except FileNotFoundError:
                    pass
            readable = select.select([lifeline_fd], [], [], 0.1)[0]
            if readable and not os.read(lifeline_fd, 4096):
                # The test closed the lifeline or is gone.
                if quit_port:
                    _quit_over_osc(proc, quit_port, grace)
                break
    finally:
        code = stop_process(proc, grace)
        if shm:
            _unlink(shm)
        if record:
            _unlink(record)
        try:
            os.write(status_fd, b"exit %d\n" % code)
        except OSError:
            pass  # the test is gone


def _main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    keep = sub.add_parser("keep-jack")
    keep.add_argument("--name", required=True)
    keep.add_argument("--rate", type=int, required=True)
    keep.add_argument("--block", type=int, required=True)
    keep.add_argument("--linger", type=float, default=LINGER)
    keep.add_argument("--ready-fd", type=int, required=True)
    watch = sub.add_parser("watch")
    for fd in ("--stdout-fd", "--stderr-fd", "--lifeline-fd", "--status-fd"):
        watch.add_argument(fd, type=int, required=True)
    watch.add_argument("--grace", type=float, default=5.0)
    watch.add_argument("--shm")
    watch.add_argument("--record")
    watch.add_argument("--quit-port", type=int)
    watch.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    # Leave the process that started us at once: it waits for that, and we
    # are then no descendant of the test (nor of whatever kills its tree).
    if os.fork() > 0:
        os._exit(0)
    if args.mode == "keep-jack":
        _keep_jack(args.name, args.rate, args.block, args.linger, args.ready_fd)
    else:
        command = args.command[1:] if args.command[:1] == ["--"] else args.command
        _watch(command, args.stdout_fd, args.stderr_fd, args.lifeline_fd, args.status_fd, args.grace,
               args.shm, args.record, args.quit_port)


if __name__ == "__main__":
    _main(sys.argv[1:])
