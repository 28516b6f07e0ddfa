"""What every player plug-in must do in a real server, written once and run
for each of them: analyse the real recording, play it into a buffer, and
handle failed analyses and analyses made while playing.

A test module subclasses PlayerCases with the plug-in's name, its parameter
list and the values it plays with."""

import os
import unittest

import numpy as np

import kesmo_rig as rig

RECORD = 20
SOURCE = 1
EMPTY = 2  # never allocated: a buffer of 0 frames
STEREO = 3
INFO = 30


def long_term_spectrum(signal, size=2048):
    """Mean magnitude spectrum of Hann-windowed frames, in dB."""
    signal = np.asarray(signal, dtype=float)
    window = np.hanning(size)
    frames = [signal[i:i + size] * window for i in range(0, len(signal) - size, size // 2)]
    spectrum = np.mean([np.abs(np.fft.rfft(f)) for f in frames], axis=0)
    return 20 * np.log10(spectrum + 1e-9)


def read_wav(path):
    import wave
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data / 32768.0


class PlayerCases:
    """Mixed into unittest.TestCase by each player's test module."""

    plugin = None          # "KesmoSuvasta"
    params = None          # [(control name, value)] in list order, the values to play with
    info_frames = 2
    seconds = 3.0

    @classmethod
    def setUpClass(cls):
        cls.server = rig.Server(sample_rate=44100)
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)
        cls.server.read_sound(SOURCE, rig.RECORDING)
        cls.frames = int(cls.server.sample_rate * cls.seconds)
        cls.server.load_def(rig.query_def(cls.plugin, "player", cls.params, record_buffer=RECORD))
        cls.recording = read_wav(rig.RECORDING)


    def setUp(self):
        self.server.alloc(RECORD, self.frames)
        self.server.alloc(INFO, self.info_frames)
        self.server.drain_lines()
        self.server.pending_replies()

    def tearDown(self):
        self.server.send("/g_freeAll", 0)
        self.server.cmd(self.plugin + "/flush")
        self.server.sync()

    # helpers -------------------------------------------------------------

    def values(self, **changes):
        return rig.command_values(self.params, **changes)

    def create(self, ident, **changes):
        self.server.cmd(self.plugin + "/new", ident, *self.values(**changes))
        self.assertEqual(self.server.reply("/%s/new" % self.plugin), [1, ident])

    def analyse(self, ident, timeout=60):
        self.server.cmd(self.plugin + "/analyze", ident)
        self.assertEqual(self.server.reply("/%s/analyze" % self.plugin, timeout=timeout), [ident])

    def play(self, ident, node=3000, **changes):
        controls = [("id", ident)] + [(n, v) for (n, _), v in zip(self.params, self.values(**changes))]
        self.server.new_synth("player", node, controls)

    def recorded(self):
        return np.array(self.server.get_samples(RECORD, self.frames))

    # cases -----------------------------------------------------------------

    def test_plays_the_analysed_recording(self):
        self.create(1)
        self.analyse(1)
        self.play(1)
        rig.wait_seconds(self.server, self.seconds + 0.3)
        out = self.recorded()
        self.assertTrue(np.all(np.isfinite(out)))
        self.assertGreater(np.sqrt(np.mean(out ** 2)), 0.01)
        ours = long_term_spectrum(out)
        theirs = long_term_spectrum(self.recording)
        band = slice(10, 700)  # about 200 Hz to 15 kHz
        self.assertGreater(np.corrcoef(ours[band], theirs[band])[0, 1], 0.8)
        self.assertEqual([l for l in self.server.drain_lines() if "ERROR" in l], [])

    def test_failed_analyses_print_and_do_not_reply(self):
        self.create(2, source=-1)
        self.server.cmd(self.plugin + "/analyze", 2)
        self.server.sync()
        self.assertEqual(self.server.drain_lines(0.2),
                         ["ERROR: %s - Source Buffer Supplied But Invalid" % self.plugin])
        self.create(3, source=EMPTY)
        self.server.cmd(self.plugin + "/analyze", 3)
        self.server.sync()
        self.assertEqual(self.server.drain_lines(0.2), ["ERROR: %s - Empty source buffer" % self.plugin])
        self.assertEqual(self.server.pending_replies("/%s/analyze" % self.plugin), [])

    def test_new_analysis_takes_over_and_a_failed_one_changes_nothing(self):
        self.create(4)
        self.play(4)
        rig.wait_seconds(self.server, 0.3)
        self.assertEqual(set(self.server.get_samples(RECORD, 4096)), {0.0})  # nothing analysed yet
        self.analyse(4)
        rig.wait_seconds(self.server, 0.5)
        # A failing analysis (the source is taken away) leaves the sound going.
        self.server.cmd(self.plugin + "/setParams", 4, *self.values(source=-1))
        self.server.cmd(self.plugin + "/analyze", 4)
        self.server.sync()
        self.server.send("/n_set", 3000, "source", -1.0)
        rig.wait_seconds(self.server, self.seconds)
        out = self.recorded()
        tail = out[int(0.6 * len(out)):]
        self.assertGreater(np.sqrt(np.mean(tail ** 2)), 0.01)

    def test_info_values_reach_the_output_buffer(self):
        self.create(5, outputBuffer=INFO)
        self.analyse(5)
        self.play(5, outputBuffer=INFO)
        seen = []
        for _ in range(15):
            rig.wait_seconds(self.server, 0.05)
            seen.append(tuple(self.server.get_samples(INFO, self.info_frames)))
        self.assertGreater(len(set(seen)), 2, seen)
        self.check_info(seen)

    def check_info(self, seen):
        """Each player checks its own info values."""
        raise NotImplementedError
