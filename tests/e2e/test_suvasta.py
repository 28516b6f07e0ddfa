"""KesmoSuvasta in a real server."""

import unittest

import numpy as np

import kesmo_rig as rig
from player_tests import INFO, SOURCE, STEREO, PlayerCases

# The parameter list in order, with the values the tests play with.
PARAMS = [("source", SOURCE), ("numBands", 64), ("threshold", 0.3), ("minDur", 10), ("minDist", 10),
          ("forget", 1), ("start", 0.0), ("outputBuffer", -1), ("window", 2048), ("hop", 512),
          ("fft", -1), ("maxFFTSize", 16384)]

FRAMES = (rig.RECORDING_FRAMES + 512) // 512  # STFT frames of the recording at hop 512


class Suvasta(PlayerCases, unittest.TestCase):
    plugin = "KesmoSuvasta"
    params = PARAMS

    def check_info(self, seen):
        for frame, second in seen:
            self.assertEqual(second, 0.0)
            self.assertTrue(0 <= frame < FRAMES and frame == int(frame), frame)

    def test_jumps_farther_than_the_minimum_distance(self):
        self.create(10, threshold=1.0, minDur=1, minDist=20, outputBuffer=INFO)
        self.analyse(10)
        self.play(10, threshold=1.0, minDur=1, minDist=20, outputBuffer=INFO)
        frames = []
        for _ in range(60):
            rig.wait_seconds(self.server, 0.02)
            frames.append(self.server.get_samples(INFO, 2)[0])
        steps = np.abs(np.diff(frames))
        self.assertGreater(np.max(steps), 20, frames)

    def test_stereo_source_is_analysed_from_its_first_channel(self):
        path = self.server.make_sound("stereo.wav", ["-r", "44100", "-c", "2"],
                                      ["synth", "2", "sine", "440", "sine", "3000"])
        self.server.read_sound(STEREO, path)
        self.create(11, source=STEREO)
        self.analyse(11)
        self.play(11, source=STEREO)
        rig.wait_seconds(self.server, self.seconds + 0.3)
        out = self.recorded()
        spectrum = np.abs(np.fft.rfft(out[: 2 ** 16]))
        freqs = np.fft.rfftfreq(2 ** 16, 1 / 44100)
        near = lambda f: spectrum[(freqs > f - 30) & (freqs < f + 30)].max()
        self.assertGreater(near(440), 100 * near(3000))


if __name__ == "__main__":
    unittest.main()
