"""The query unit and the streaming STFT in a real server, with the test-only
probe plug-in, whose model is the STFT of its source played back in order:
its output must be the source itself, delayed by half a window."""

import array
import os
import unittest
import wave

import kesmo_rig as rig

TEST_PLUGIN_DIR = os.environ.get("KESMO_TEST_PLUGIN_DIR", "")
PARAMS = [("source", -1), ("delay", 0), ("out", -1), ("win", 1024), ("hop", -1), ("fft", -1), ("maxfft", 16384)]
RECORD = 20
SOURCE = 1
SECONDS = 1.5


def read_recording():
    with wave.open(rig.RECORDING) as w:
        frames = w.readframes(w.getnframes())
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
    samples = array.array("h", frames)
    return [s / 32768.0 for s in samples]


class QueryUnit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = rig.Server(plugin_dir=TEST_PLUGIN_DIR + ":" + rig.PLUGIN_DIR)
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)
        cls.server.read_sound(SOURCE, rig.RECORDING)
        cls.frames = int(cls.server.sample_rate * SECONDS)
        cls.server.load_def(rig.query_def("KesmoProbe", "probeRecord", PARAMS, record_buffer=RECORD))
        cls.server.load_def(rig.query_def("KesmoProbe", "probeShort", PARAMS[:-1], record_buffer=RECORD))
        cls.source = read_recording()


    def setUp(self):
        self.server.alloc(RECORD, self.frames)
        self.server.drain_lines()
        self.server.pending_replies()

    def tearDown(self):
        self.server.send("/g_freeAll", 0)
        self.server.cmd("KesmoProbe/flush")
        self.server.sync()

    def create(self, ident, source=SOURCE, analyse=True):
        self.server.cmd("KesmoProbe/new", ident, source, 0, -1, 1024, -1, -1, 16384)
        self.assertEqual(self.server.reply("/KesmoProbe/new"), [1, ident])
        if analyse:
            self.server.cmd("KesmoProbe/analyze", ident)
            self.assertEqual(self.server.reply("/KesmoProbe/analyze"), [ident])

    def record(self, ident, node=2000, definition="probeRecord"):
        self.server.new_synth(definition, node, [("id", ident), ("source", SOURCE), ("win", 1024), ("hop", -1),
                                                 ("fft", -1), ("maxfft", 16384), ("out", -1)])
        rig.wait_seconds(self.server, SECONDS + 0.3)
        return self.server.get_samples(RECORD, self.frames)

    def test_output_reproduces_the_source(self):
        self.create(1)
        out = self.record(1)
        # The unit's constructor computes (and drops) one block; a frame is
        # centred on its hop, so the stream lags the source by half a window.
        lag = 512 - self.server.block
        errors = [abs(out[i] - self.source[i - lag]) for i in range(lag + 1024, len(out))]
        self.assertLess(max(errors), 1e-4)
        self.assertGreater(max(abs(v) for v in out), 0.1)

    def test_silent_until_analysed_and_while_unbound(self):
        self.create(2, analyse=False)
        self.assertEqual(set(self.record(2)), {0.0})
        self.server.send("/g_freeAll", 0)
        self.server.sync()
        self.server.alloc(RECORD, self.frames)
        self.assertEqual(set(self.record(12345)), {0.0})  # no such instance: silent, no line
        self.assertEqual(self.server.drain_lines(0.2), [])

    def test_too_few_controls_print_once(self):
        self.create(3)
        self.server.new_synth("probeShort", 2001, [("id", 3)])
        rig.wait_seconds(self.server, 0.3)
        lines = self.server.drain_lines(0.1)
        wrong = [l for l in lines if "wrong number" in l]
        self.assertEqual(wrong, ["ERROR: KesmoProbe wrong number of arguments."
                                 "Fewer parameters than exepected. Got 6expect at least7"])

    def test_free_while_playing_prints_each_block_and_rebinding(self):
        self.create(4)
        self.create(5)
        self.server.new_synth("probeRecord", 2002, [("id", 4), ("source", SOURCE), ("win", 1024), ("hop", -1),
                                                     ("fft", -1), ("maxfft", 16384), ("out", -1)])
        rig.wait_seconds(self.server, 0.2)
        self.server.drain_lines()
        self.server.cmd("KesmoProbe/free", 4)
        self.assertEqual(self.server.reply("/KesmoProbe/free"), [1, 4])
        rig.wait_seconds(self.server, 0.5)
        lines = self.server.drain_lines()
        self.assertGreater(len(lines), 100)  # one per 64-sample block
        self.assertEqual(set(lines), {"ERROR: KesmoProbe no instance with ID 4"})
        # Moving input 1 binds to the other instance; the lines stop.
        self.server.send("/n_set", 2002, "id", 5.0)
        self.server.sync()
        rig.wait_seconds(self.server, 0.1)
        self.server.drain_lines()
        rig.wait_seconds(self.server, 0.3)
        self.assertEqual(self.server.drain_lines(), [])

    def test_info_values_reach_a_one_frame_output_buffer(self):
        self.server.alloc(30, 1)
        self.server.cmd("KesmoProbe/new", 6, SOURCE, 0, 30, 1024, -1, -1, 16384)
        self.server.reply("/KesmoProbe/new")
        self.server.cmd("KesmoProbe/analyze", 6)
        self.server.reply("/KesmoProbe/analyze")
        self.server.new_synth("probeRecord", 2003, [("id", 6), ("source", SOURCE), ("win", 1024), ("hop", -1),
                                                     ("fft", -1), ("maxfft", 16384), ("out", 30)])
        seen = set()
        for _ in range(10):
            rig.wait_seconds(self.server, 0.05)
            seen.add(self.server.get_samples(30, 1)[0])
        self.assertGreater(len(seen), 3)  # the frame moves
        frames = (len(self.source) + 512) // 512
        self.assertTrue(all(0 <= v < frames and v == int(v) for v in seen), seen)


if __name__ == "__main__":
    unittest.main()
