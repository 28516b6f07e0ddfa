"""KesmoPellorin in a real server."""

import unittest

import kesmo_rig as rig
from player_tests import INFO, SOURCE, PlayerCases

PARAMS = [("source", SOURCE), ("numBands", 64), ("threshold", 0.3), ("quantize", 0), ("start", 0.0),
          ("end", 1.0), ("outputBuffer", -1), ("window", 1024), ("hop", -1), ("fft", -1), ("maxFFTSize", 16384)]

FRAMES = (rig.RECORDING_FRAMES + 512) // 512  # STFT frames of the recording at hop 512


class Pellorin(PlayerCases, unittest.TestCase):
    plugin = "KesmoPellorin"
    params = PARAMS
    info_frames = 4

    def test_info_values_reach_the_output_buffer(self):
        # Pellorin's info values move when the loop does, not every hop.
        self.create(5, outputBuffer=INFO, start=0.1, end=0.5)
        self.analyse(5)
        self.play(5, outputBuffer=INFO, start=0.1, end=0.5)
        rig.wait_seconds(self.server, 0.3)
        first = self.server.get_samples(INFO, 4)
        start, end, step, count = first
        self.assertTrue(0 <= start < end <= FRAMES, first)
        self.assertGreater(count, 0)
        self.assertEqual(step, int(step))
        # Moving start and end moves the loop to the nearest candidate.
        self.server.send("/n_set", 3000, "start", 0.6, "end", 0.9)
        rig.wait_seconds(self.server, 0.3)
        moved = self.server.get_samples(INFO, 4)
        self.assertNotEqual(moved[:2], first[:2])
        self.assertLess(abs(moved[0] - 0.6 * FRAMES) + abs(moved[1] - 0.9 * FRAMES),
                        abs(first[0] - 0.6 * FRAMES) + abs(first[1] - 0.9 * FRAMES))

    def check_info(self, seen):
        pass

    def test_start_above_end_is_lowered_with_a_warning(self):
        loud = rig.Server(sample_rate=44100, verbosity=1)
        with loud:
            loud.cmd(self.plugin + "/new", 7, *self.values(start=0.8, end=0.5))
            self.assertEqual(loud.reply("/%s/new" % self.plugin), [1, 7])
            loud.sync()
            lines = [l for l in loud.drain_lines(0.2) if self.plugin in l]
        self.assertEqual(lines, ["WARNING: KesmoPellorin - start value, 0.8, above parameter end (0.5)"])


if __name__ == "__main__":
    unittest.main()
