"""What the plug-ins hold in a real server: one memory budget for the three
plug-ins loaded together, and memory given back to the system when models
and instances go.

Resident memory is the scsynth process's VmRSS, read after a /sync (so
after the memory of what was freed has been given back). Tests that take
more than 3 GB hold the machine's shared lock for large jobs while they
run."""

import contextlib
import fcntl
import os
import subprocess
import time
import unittest

import kesmo_rig as rig

GB = 1e9
SOURCE = 1
BIG_JOB_LOCK = "/tmp/kesmo-bigmem.lock"

# Values after the identifier, with the source and maxFFTSize to fill in.
VALUES = {
    "KesmoTalmera": lambda source, threshold, maxfft: [source, 40, threshold, 10, 100, 0.1, 0, 0.0, -1, 1024, -1, -1,
                                                       maxfft],
    "KesmoSuvasta": lambda source, threshold, maxfft: [source, 40, threshold, 10, 10, 1, 0.0, -1, 1024, -1, -1,
                                                       maxfft],
    "KesmoPellorin": lambda source, threshold, maxfft: [source, 40, threshold, 0, 0.0, 1.0, -1, 1024, -1, -1,
                                                        maxfft],
}
PLAY_PARAMS = {
    "KesmoSuvasta": [("source", SOURCE), ("numBands", 40), ("threshold", 0.3), ("minDur", 10), ("minDist", 10),
                     ("forget", 1), ("start", 0.0), ("outputBuffer", -1), ("window", 1024), ("hop", -1),
                     ("fft", -1), ("maxFFTSize", 16384)],
}


def physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


@contextlib.contextmanager
def big_job():
    """The machine's shared lock for jobs of more than 3 GB."""
    with open(BIG_JOB_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def long_sound(server, seconds):
    path = os.path.join(server.tmpdir, "long%d.wav" % seconds)
    repeats = int(seconds / 4.3) + 1
    subprocess.run(["sox", rig.RECORDING, path, "repeat", str(repeats - 1), "trim", "0", str(seconds)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


class Memory(unittest.TestCase):
    figures = []

    def setUp(self):
        self.server = rig.Server(sample_rate=44100)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    @classmethod
    def tearDownClass(cls):
        for line in cls.figures:
            print(line)

    def resident(self, settle=0.3):
        """VmRSS of the server, in bytes."""
        self.server.sync()
        time.sleep(settle)
        with open("/proc/%d/status" % self.server.scsynth.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")

    def create(self, plugin, ident, values, success=1):
        self.server.cmd(plugin + "/new", ident, *values)
        self.assertEqual(self.server.reply("/%s/new" % plugin, timeout=120), [success, ident])

    def analyse(self, plugin, ident):
        self.server.cmd(plugin + "/analyze", ident)
        self.assertEqual(self.server.reply("/%s/analyze" % plugin, timeout=600), [ident])

    def test_the_three_plugins_share_one_budget(self):
        # Streaming buffers of maxFFTSize 2^26: three buffers of two rows of
        # 2^26 doubles, 3.2 GB per instance, whatever the plug-in.
        per_instance = 3 * 2 * 8 * 2 ** 26
        budget = physical_memory() / 2
        fit = int(budget // per_instance)
        if fit < 1 or fit + 1 > 5:
            # None (nothing to free for the retry) or more than the test has
            # plug-in turns for.
            self.skipTest("this machine's budget holds %d such instances" % fit)
        order = ["KesmoTalmera", "KesmoSuvasta", "KesmoPellorin"] * 2
        with big_job():
            base = self.resident()
            self.server.drain_lines()
            # Taken in turn from the three plug-ins: each alone would fit.
            for ident, plugin in enumerate(order[:fit], start=1):
                self.create(plugin, ident, VALUES[plugin](-1, 0.3, 2 ** 26))
            plugin = order[fit]
            self.create(plugin, 99, VALUES[plugin](-1, 0.3, 2 ** 26), success=0)
            held = self.resident()
            self.figures.append("resident with %d instances of maxFFTSize 2^26 made (%d asked): %.2f GB"
                                % (fit, fit + 1, held / GB))
            self.assertEqual(self.server.drain_lines(0.2),
                             ["ERROR: %s - Not enough memory to create instance ID 99" % plugin])
            self.assertLess(held, budget + base, "the plug-ins hold more than half of the memory")
            # The failed creation changed nothing: the others still answer,
            # and once one is freed the creation fits.
            self.server.cmd("KesmoTalmera/free", 1)
            self.assertEqual(self.server.reply("/KesmoTalmera/free"), [1, 1])
            self.create(plugin, 99, VALUES[plugin](-1, 0.3, 2 ** 26))
            for name in VALUES:
                self.server.cmd(name + "/flush")
            freed = self.resident()
            self.figures.append("resident after the flushes: %.2f GB (%.2f GB before)" % (freed / GB, base / GB))
            self.assertLess(freed - base, 0.5 * GB)

    def test_a_freed_model_gives_its_memory_back(self):
        # Each player's model of a 40 s sound, freed: what it held leaves the
        # process, whether its blocks were their own mappings or lay in the
        # allocator's arenas (Pellorin at threshold 1 keeps every frame pair
        # as a loop candidate).
        self.server.read_sound(SOURCE, long_sound(self.server, 40))
        for ident, (plugin, threshold) in enumerate((("KesmoTalmera", 0.3), ("KesmoSuvasta", 0.3),
                                                    ("KesmoPellorin", 1.0)), start=1):
            with self.subTest(plugin=plugin):
                base = self.resident()
                self.create(plugin, ident, VALUES[plugin](SOURCE, threshold, 16384))
                self.analyse(plugin, ident)
                analysed = self.resident()
                self.server.cmd(plugin + "/free", ident)
                self.assertEqual(self.server.reply("/%s/free" % plugin, timeout=60), [1, ident])
                freed = self.resident()
                self.figures.append("%s, 40 s: resident %.2f GB before, %.2f GB analysed, %.2f GB freed"
                                    % (plugin, base / GB, analysed / GB, freed / GB))
                self.assertLess(freed - base, max(0.1 * GB, 0.3 * (analysed - base)),
                                "the freed model stays resident")

    def test_a_model_put_aside_is_released_without_waiting_for_the_next_analysis(self):
        plugin = "KesmoSuvasta"
        self.server.read_sound(SOURCE, long_sound(self.server, 40))
        self.server.load_def(rig.query_def(plugin, "play", PLAY_PARAMS[plugin], out_bus=64))
        base = self.resident()
        self.create(plugin, 1, [v for _, v in PLAY_PARAMS[plugin]])
        self.analyse(plugin, 1)
        self.server.new_synth("play", 2000, [("id", 1)] + PLAY_PARAMS[plugin])
        rig.wait_seconds(self.server, 0.3)
        one = self.resident()
        # The new model takes over at the unit's next block; the old one is
        # no longer played and goes.
        self.analyse(plugin, 1)
        rig.wait_seconds(self.server, 0.3)
        after = self.resident(settle=0.5)
        self.figures.append("Suvasta 40 s re-analysed while playing: resident %.2f GB with one model, %.2f GB after "
                            "the second took over" % (one / GB, after / GB))
        self.assertGreater(one - base, 0.1 * GB)
        self.assertLess(after - one, 0.3 * (one - base), "the model put aside stays resident")


if __name__ == "__main__":
    unittest.main()
