"""The test rig itself: it leaves no server, JACK slot or /dev/shm segment
of its own behind, when a test passes, fails or is killed the way ctest
kills a test that runs out of time; it shares its JACK servers; it cleans
the stale state of its own names and only of those; and it says why a
JACK server could not start."""

import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import jack_registry
import kesmo_rig as rig
import rig_processes

HERE = os.path.dirname(os.path.abspath(__file__))


def private_name(test, tag):
    """A JACK server name of the rig's own that no other test uses; its
    state files go when the test ends, unless its keeper still runs."""
    name = "%stest%d-%s" % (rig_processes.SHARED_PREFIX, os.getpid(), tag)
    test.addCleanup(lambda: rig_processes.jack_state(name) or rig_processes.forget_jack_name(name))
    return name


def shm_entries(jack_name, port=None):
    """The entries in /dev/shm that belong to the JACK server `jack_name`
    (its sockets and its clients' futexes) or to the scsynth on `port`."""
    found = [e for e in os.listdir("/dev/shm") if "_%s_" % jack_name in e]
    if port is not None and os.path.exists("/dev/shm/SuperColliderServer_%d" % port):
        found.append("SuperColliderServer_%d" % port)
    return sorted(found)


def registered(jack_name):
    return [s for s in jack_registry.read() if s.name == jack_name]


def _finished_pid():
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def kill_like_ctest(pid):
    """What ctest does to a test past its TIMEOUT: stop the process, kill
    every descendant it can find through their parent pids, then the
    process, all with SIGKILL."""
    os.kill(pid, signal.SIGSTOP)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if parent == pid:
                kill_like_ctest(int(entry))
    os.kill(pid, signal.SIGKILL)


class Teardown(unittest.TestCase):
    def snapshot(self, server):
        state = rig_processes.jack_state(server.jack_name)
        return {"jack": server.jack_name, "port": server.port, "scsynth": server.scsynth.pid,
                "watchdog": server.scsynth.watchdog_pid, "keeper": state["keeper"], "jackd": state["jackd"]}

    def assert_running(self, seen):
        for role in ("scsynth", "watchdog", "keeper", "jackd"):
            self.assertTrue(rig_processes.process_running(seen[role]), role)
        self.assertEqual(len(registered(seen["jack"])), 1)
        entries = shm_entries(seen["jack"], seen["port"])
        self.assertIn("SuperColliderServer_%d" % seen["port"], entries)
        self.assertTrue(any(e.startswith("jack_%s_" % seen["jack"]) for e in entries), entries)

    def assert_gone(self, seen, timeout=40):
        """Everything of the server and its JACK server ends, within
        `timeout` (the JACK server waits for its last client to go)."""
        deadline = time.monotonic() + timeout
        while True:
            left = {role: seen[role] for role in ("scsynth", "watchdog", "keeper", "jackd")
                    if rig_processes.process_running(seen[role])}
            entries = shm_entries(seen["jack"], seen["port"])
            slots = registered(seen["jack"])
            if not left and not entries and not slots:
                break
            if time.monotonic() > deadline:
                self.fail("left behind: processes %r, /dev/shm %r, JACK slots %r" % (
                    left, entries, [s.describe() for s in slots]))
            time.sleep(0.1)
        self.assertIsNone(rig_processes.jack_state(seen["jack"]))

    def test_a_failing_test_leaves_nothing_behind(self):
        seen = {}
        try:
            with self.assertRaises(ZeroDivisionError):
                with rig.Server(jack_name=private_name(self, "failing"), jack_linger=0) as server:
                    seen.update(self.snapshot(server))
                    self.assert_running(seen)
                    self.assertEqual(server.lines_after("/KesmoSuvasta/version")[0][:17], "Tarnivo: version ")
                    1 / 0
        except rig.RegistryFull as full:
            self.skipTest("no JACK slot free for a private server: %s" % full)
        self.assert_gone(seen)

    def test_a_test_killed_by_ctest_leaves_nothing_behind(self):
        name = private_name(self, "killed")
        child = subprocess.Popen(
            [sys.executable, "-c", "\n".join([
                "import json, sys, time",
                "sys.path.insert(0, %r)" % HERE,
                "import kesmo_rig as rig, rig_processes",
                "try:",
                "    server = rig.Server(jack_name=%r, jack_linger=0).__enter__()" % name,
                "except rig.RegistryFull as full:",
                "    print(json.dumps({'full': str(full)}), flush=True)",
                "    sys.exit(0)",
                "state = rig_processes.jack_state(server.jack_name)",
                "print(json.dumps({'jack': server.jack_name, 'port': server.port, 'scsynth': server.scsynth.pid,",
                "                  'watchdog': server.scsynth.watchdog_pid, 'keeper': state['keeper'],",
                "                  'jackd': state['jackd']}), flush=True)",
                "time.sleep(600)"])],
            stdout=subprocess.PIPE, text=True)
        try:
            seen = json.loads(child.stdout.readline())
            if "full" in seen:
                self.skipTest("no JACK slot free for a private server: %s" % seen["full"])
            self.assert_running(seen)
            kill_like_ctest(child.pid)
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        self.assert_gone(seen)


class Sharing(unittest.TestCase):
    def test_servers_of_one_rate_share_a_jack_server(self):
        with rig.jack_server(sample_rate=44100, block=64) as name:
            self.assertTrue(rig_processes.jack_answers(name))
            with rig.jack_server(sample_rate=44100) as again:
                self.assertEqual(again, name)
            with rig.Server(sample_rate=44100) as first, rig.Server(sample_rate=44100) as second:
                self.assertEqual((first.jack_name, second.jack_name), (name, name))
                for server in (first, second):
                    self.assertIn("SC_AudioDriver: sample rate = 44100.000000, driver's block size = 64",
                                  server.all_lines)
            self.assertTrue(rig_processes.jack_answers(name))  # still held by the outer lease


class StaleState(unittest.TestCase):
    def test_only_the_rigs_names_count_as_its_own(self):
        for name, own in [("kesmo-rig-44100-64", True), ("kesmo-rig-test12-killed", True),
                          ("kesmo0123456789", True), ("kesmo0123", False), ("kesmoshim8f3b5707", False),
                          ("scxjack", False), ("default", False)]:
            with self.subTest(name=name):
                self.assertEqual(bool(rig_processes.RIG_JACK_NAMES.match(name)), own)

    def test_a_stale_jack_slot_of_a_rig_name_is_reclaimed(self):
        name = private_name(self, "stale")
        jackd = subprocess.Popen(["jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "64"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=rig_processes.jack_env(name),
                                 start_new_session=True)
        deadline = time.monotonic() + 20
        while not rig_processes.jack_answers(name):
            if jackd.poll() is not None or time.monotonic() > deadline:
                output = jackd.communicate()[0].decode(errors="replace")
                if jack_registry.is_full() or "Too many servers" in output:
                    self.skipTest("no JACK slot free: %s" % jack_registry.describe())
                rig_processes.stop_process(jackd)
                self.fail("jackd did not start: %s" % output)
            time.sleep(0.05)
        jackd.kill()  # the way a stale slot is made
        jackd.wait()
        jackd.stdout.close()
        self.assertEqual([s.alive for s in registered(name)], [False])
        self.assertNotEqual(shm_entries(name), [])
        self.assertIn(name, rig_processes.reclaim_stale_jack_slots())
        self.assertEqual(registered(name), [])
        self.assertEqual(shm_entries(name), [])

    def test_orphan_jack_files_of_rig_names_are_removed_once_old(self):
        uid = os.getuid()
        old = time.time() - 2 * rig_processes.ORPHAN_AGE
        cases = [("jack_sem.%d_%s_SuperCollider" % (uid, private_name(self, "orphan")), old, True),
                 ("jack_%s_%d_0" % (private_name(self, "orphan"), uid), old, True),
                 ("jack_sem.%d_%s_SuperCollider" % (uid, private_name(self, "fresh")), None, False),
                 ("jack_sem.%d_kesmoshimtest%d_SuperCollider" % (uid, os.getpid()), old, False)]
        paths = [os.path.join("/dev/shm", entry) for entry, _, _ in cases]
        try:
            for path, (_, mtime, _) in zip(paths, cases):
                with open(path, "wb"):
                    pass
                if mtime is not None:
                    os.utime(path, (mtime, mtime))
            removed = rig_processes.remove_orphan_jack_files()
            for path, (entry, _, goes) in zip(paths, cases):
                with self.subTest(entry=entry):
                    self.assertEqual(path in removed, goes)
                    self.assertEqual(os.path.exists(path), not goes)
        finally:
            for path in paths:
                if os.path.exists(path):
                    os.unlink(path)

    def test_stale_scsynth_segments_are_removed_only_if_still_the_recorded_file(self):
        for case, same_file in [("the recorded file", True), ("a file made since", False)]:
            with self.subTest(case=case):
                port = rig.free_udp_port()
                path = "/dev/shm/SuperColliderServer_%d" % port
                self.assertFalse(os.path.exists(path))
                with open(path, "wb") as f:
                    f.write(b"\0" * 64)
                inode = os.stat(path).st_ino if same_file else os.stat(path).st_ino + 1
                record = os.path.join(rig_processes.STATE_DIR, "scsynth", "%d.json" % port)
                with open(record, "w") as f:
                    json.dump({"watchdog": _finished_pid(), "pid": _finished_pid(), "shm": path, "inode": inode}, f)
                try:
                    rig_processes.remove_stale_scsynth_segments()
                    self.assertEqual(os.path.exists(path), not same_file)
                    self.assertFalse(os.path.exists(record))
                finally:
                    if os.path.exists(path):
                        os.unlink(path)


def registry_bytes(slots):
    """A registry in jackd2's layout holding `slots`: [(registered name, pid)]."""
    data = bytearray(2136 + 256 * 268)
    struct.pack_into("<IHxxiiii", data, 0, jack_registry.MAGIC, 0, 1, len(data), 2136, 268)
    for i, (name, pid) in enumerate(slots):
        struct.pack_into("<i", data, 24 + 264 * i, pid)
        data[28 + 264 * i:28 + 264 * i + len(name)] = name.encode()
    return bytes(data)


class Registry(unittest.TestCase):
    def describe(self, data):
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            return jack_registry.describe(f.name), jack_registry.is_full(f.name)

    def test_the_description_says_how_full_and_who_holds_the_slots(self):
        uid = os.getuid()
        gone = _finished_pid()
        eight = [("jack-%d:kesmo-rig-48000-64:" % uid, os.getpid())] + \
                [("jack-%d:kesmo%010x:" % (uid, i), gone) for i in range(5)] + \
                [("jack-%d:default:" % uid, os.getpid()), ("jack-%d:studio:" % (uid + 1), os.getpid())]
        text, full = self.describe(registry_bytes(eight))
        self.assertTrue(full)
        self.assertTrue(text.startswith("JACK's server registry is full: 8 of 8 slots taken (5 stale), by "
                                        "'kesmo-rig-48000-64' (pid %d, running), 'kesmo0000000000' (pid %d, "
                                        "stale: its process is gone)" % (os.getpid(), gone)), text)
        self.assertTrue(text.endswith("'default' (pid %d, running), 'studio' (pid %d, user %d, running)" % (
            os.getpid(), os.getpid(), uid + 1)), text)
        text, full = self.describe(registry_bytes(eight[:2]))
        self.assertFalse(full)
        self.assertTrue(text.startswith("JACK's server registry: 2 of 8 slots taken (1 stale), by "), text)
        self.assertEqual(self.describe(registry_bytes([])),
                         ("JACK's server registry has all 8 slots free", False))
        text, full = self.describe(b"JACK" + bytes(4000))
        self.assertIn("could not be read (not a JACK registry of the known layout)", text)
        self.assertFalse(full)

    def test_the_machines_registry_is_read(self):
        if not os.path.exists(jack_registry.REGISTRY):
            self.skipTest("no JACK server has run on this machine yet")
        with rig.jack_server() as name:
            self.assertIn(name, [s.name for s in jack_registry.read() if s.alive])


if __name__ == "__main__":
    unittest.main()
