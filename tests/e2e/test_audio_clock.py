"""The audio thread keeps time while the plug-ins analyse long sounds and
while played models are freed and flushed, in a real server.

A synth writes `Sweep.kr(0, 1)` (seconds of audio time) to a control bus;
the bus is read before and after the work and compared with the wall
clock. The dummy JACK driver never skips a period, so audio time that falls
behind the wall clock is time the audio thread did not run. (`/status` is
answered from the non-real-time thread, behind any running analysis, so it
cannot show this.) Each round is tried up to ATTEMPTS times against the
machine's own noise.

Each plug-in analyses a 120 s sound made of the server's recording into two
models, plays both and flushes them while they play, then frees a third
model while it plays. A playing unit also takes in a model of a very large
FFT size, whose resynthesis transforms are built with the model, off the
audio thread. Memory stays well below 3 GB."""

import os
import subprocess
import time
import unittest
import uuid

import kesmo_rig as rig

CLOCK_BUS = 0
PLAY_BUS = 64  # audio bus the players write to, heard by no one
LONG = 1
SECONDS = 120
# Audio time lost to one operation that still counts as keeping time: far
# below the hundreds of milliseconds to seconds a destruction on the audio
# thread or an analysis at real-time priority costs.
ALLOWED_LAG = 0.050
# The rig's JACK server runs at normal priority, so other work on a busy
# machine (builds, other tests' servers) costs the audio thread time too,
# tens of milliseconds over a few seconds at worst. A step fails only when
# every attempt of the round loses more than ALLOWED_LAG; what the plug-ins
# themselves cost comes back at every attempt.
ATTEMPTS = 3

# Settings that keep each analysis of the long sound under about 2 GB.
PLAYERS = {
    "KesmoTalmera": [("source", LONG), ("numBands", 40), ("threshold", 0.3), ("nClusters", 10),
                     ("forgetfulness", 100), ("randomness", 0.1), ("phase", 0), ("start", 0.0),
                     ("outputBuffer", -1), ("window", 2048), ("hop", 1024), ("fft", -1),
                     ("maxFFTSize", 16384)],
    "KesmoSuvasta": [("source", LONG), ("numBands", 40), ("threshold", 0.3), ("minDur", 10), ("minDist", 10),
                     ("forget", 1), ("start", 0.0), ("outputBuffer", -1), ("window", 2048), ("hop", 1024),
                     ("fft", -1), ("maxFFTSize", 16384)],
    "KesmoPellorin": [("source", LONG), ("numBands", 40), ("threshold", 0.05), ("quantize", 0), ("start", 0.0),
                      ("end", 1.0), ("outputBuffer", -1), ("window", 2048), ("hop", 1024), ("fft", -1),
                      ("maxFFTSize", 16384)],
}

# A model of this window and FFT size (the instance's maximum FFT size too),
# taken in by a playing unit: its resynthesis transforms take tens of
# milliseconds to build, which the audio thread must not spend. (A hop of
# this size itself costs the audio thread about 15 ms; larger sizes cost
# more per hop than the allowed lag.)
LARGE_FFT = 2 ** 19
LARGE_PLAYER = ("KesmoSuvasta", [("source", LONG), ("numBands", 40), ("threshold", 0.3), ("minDur", 1),
                                 ("minDist", 1), ("forget", 1), ("start", 0.0), ("outputBuffer", -1),
                                 ("window", LARGE_FFT), ("hop", -1), ("fft", -1), ("maxFFTSize", LARGE_FFT)])


def clock_def():
    sd = rig.SynthDef("audioClock")
    sweep = sd.add("Sweep", rig.SynthDef.CONTROL, [0.0, 1.0], 1)
    sd.add("Out", rig.SynthDef.CONTROL, [float(CLOCK_BUS), (sweep, 0)], 0)
    return sd


class AudioClock(unittest.TestCase):
    figures = []

    @classmethod
    def setUpClass(cls):
        # A JACK server of its own: a client of a shared one that stalls
        # (another test's server) would hold this server's clock back too.
        cls.server = rig.Server(sample_rate=44100, jack_name="kesmoclock" + uuid.uuid4().hex[:8])
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)
        path = os.path.join(cls.server.tmpdir, "long.wav")
        repeats = int(SECONDS / 4.3) + 1
        subprocess.run(["sox", rig.RECORDING, path, "repeat", str(repeats - 1), "trim", "0", str(SECONDS)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.server.read_sound(LONG, path)
        cls.server.load_def(clock_def())
        for plugin, params in PLAYERS.items():
            cls.server.load_def(rig.query_def(plugin, "play" + plugin, params, out_bus=PLAY_BUS))
        plugin, params = LARGE_PLAYER
        cls.server.load_def(rig.query_def(plugin, "playLarge", params, out_bus=PLAY_BUS))
        cls.server.new_synth("audioClock", 1000)
        cls.server.sync()
        rig.wait_seconds(cls.server, 0.2)

    @classmethod
    def tearDownClass(cls):
        for line in cls.figures:
            print(line)

    def tearDown(self):
        for node in (2001, 2002, 2003, 2004):
            self.server.send("/n_free", node)
        for plugin in PLAYERS:
            self.server.cmd(plugin + "/flush")
        self.server.sync()

    # helpers -------------------------------------------------------------

    def audio_time(self):
        self.server.send("/c_get", CLOCK_BUS)
        args = self.server.reply("/c_set", timeout=30)
        return time.monotonic(), args[1]

    def lag_of(self, work, settle=0.3):
        """Audio time lost while work() runs (and settle seconds after it,
        so that work the server does after replying is counted too)."""
        wall0, audio0 = self.audio_time()
        work()
        rig.wait_seconds(self.server, settle)
        wall1, audio1 = self.audio_time()
        return (wall1 - wall0) - (audio1 - audio0)

    def values(self, plugin):
        return rig.command_values(PLAYERS[plugin])

    def create(self, plugin, ident):
        self.server.cmd(plugin + "/new", ident, *self.values(plugin))
        self.assertEqual(self.server.reply("/%s/new" % plugin), [1, ident])

    def analyse(self, plugin, ident):
        self.server.cmd(plugin + "/analyze", ident)
        self.assertEqual(self.server.reply("/%s/analyze" % plugin, timeout=600), [ident])

    def play(self, plugin, ident, node):
        controls = [("id", ident)] + [(n, v) for n, v in PLAYERS[plugin][:]]
        self.server.new_synth("play" + plugin, node, controls)
        rig.wait_seconds(self.server, 0.5)

    # cases -----------------------------------------------------------------

    def test_idle_server_keeps_time(self):
        """The measure itself: a server doing nothing loses no audio time."""
        lags = [self.lag_of(lambda: rig.wait_seconds(self.server, 1.0)) for _ in range(ATTEMPTS)]
        self.assertLess(min(abs(lag) for lag in lags), ALLOWED_LAG, lags)

    def trial(self, plugin):
        """Analyses two models, plays both and flushes them, then frees a
        third while it plays; returns the audio time each step cost."""
        lags = {}
        self.create(plugin, 1)
        lags["a 120 s analysis"] = self.lag_of(lambda: self.analyse(plugin, 1))
        self.play(plugin, 1, 2001)
        self.create(plugin, 2)
        self.analyse(plugin, 2)
        self.play(plugin, 2, 2002)

        def flush():
            self.server.cmd(plugin + "/flush")
            self.server.sync()  # the models are destroyed and their memory given back by now
        lags["a /flush of two played models"] = self.lag_of(flush)

        self.create(plugin, 3)
        self.analyse(plugin, 3)
        self.play(plugin, 3, 2003)

        def free():
            self.server.cmd(plugin + "/free", 3)
            self.assertEqual(self.server.reply("/%s/free" % plugin), [1, 3])
            self.server.sync()
        lags["a /free of a played model"] = self.lag_of(free)
        for node in (2001, 2002, 2003):
            self.server.send("/n_free", node)
        self.server.sync()
        return lags

    def test_analysis_flush_and_free_keep_time(self):
        for plugin in PLAYERS:
            with self.subTest(plugin=plugin):
                self.server.drain_lines()
                for attempt in range(1, ATTEMPTS + 1):
                    lags = self.trial(plugin)
                    for what, lag in lags.items():
                        self.figures.append("%s (attempt %d): audio clock lag during %s: %.1f ms"
                                            % (plugin, attempt, what, 1000 * lag))
                    late = ["%s cost the audio thread %.0f ms" % (what, 1000 * lag)
                            for what, lag in lags.items() if lag >= ALLOWED_LAG]
                    if not late:
                        break
                errors = [l for l in self.server.drain_lines() if "ERROR" in l and "no instance" not in l]
                self.assertEqual(errors, [])
                self.assertTrue(self.server.alive())
                self.assertEqual(late, [], plugin)

    def test_a_playing_unit_takes_in_a_model_of_a_large_fft_size(self):
        plugin, params = LARGE_PLAYER
        values = rig.command_values(params)
        self.server.drain_lines()
        lags = []
        for attempt in range(1, ATTEMPTS + 1):
            self.server.cmd(plugin + "/new", 4, *values)
            self.assertEqual(self.server.reply("/%s/new" % plugin, timeout=60), [1, 4])
            # The unit plays the instance before its model exists, and takes
            # the model in at the first block after the analysis.
            self.server.new_synth("playLarge", 2004, [("id", 4)] + params)
            rig.wait_seconds(self.server, 0.3)
            lag = self.lag_of(lambda: self.analyse(plugin, 4), settle=0.5)
            lags.append(lag)
            self.figures.append("%s (attempt %d): audio clock lag while a playing unit takes in a model of "
                                "window and FFT size %d: %.1f ms" % (plugin, attempt, LARGE_FFT, 1000 * lag))
            self.server.send("/n_free", 2004)
            self.server.cmd(plugin + "/free", 4)
            self.assertEqual(self.server.reply("/%s/free" % plugin, timeout=60), [1, 4])
            self.server.sync()
            if lag < ALLOWED_LAG:
                break
        errors = [l for l in self.server.drain_lines() if "ERROR" in l]
        self.assertEqual(errors, [])
        self.assertTrue(self.server.alive())
        self.assertLess(min(lags), ALLOWED_LAG, ["%.0f ms" % (1000 * lag) for lag in lags])


if __name__ == "__main__":
    unittest.main()
