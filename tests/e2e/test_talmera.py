"""KesmoTalmera in a real server."""

import unittest

import numpy as np

import kesmo_rig as rig
from player_tests import INFO, SOURCE, PlayerCases, long_term_spectrum

PARAMS = [("source", SOURCE), ("numBands", 64), ("threshold", 0.3), ("nClusters", 10), ("forgetfulness", 100),
          ("randomness", 0.1), ("phase", 1), ("start", 0.0), ("outputBuffer", -1), ("window", 2048),
          ("hop", 512), ("fft", -1), ("maxFFTSize", 16384)]

FRAMES = (rig.RECORDING_FRAMES + 512) // 512  # STFT frames of the recording at hop 512


class Talmera(PlayerCases, unittest.TestCase):
    plugin = "KesmoTalmera"
    params = PARAMS

    def check_info(self, seen):
        for frame, label in seen:
            self.assertTrue(0 <= frame < FRAMES and frame == int(frame), frame)
            self.assertTrue(0 <= label < 10 and label == int(label), label)

    def test_both_phase_modes_sound(self):
        for phase in (0, 1):
            with self.subTest(phase=phase):
                self.server.alloc(20, self.frames)
                self.create(20 + phase, phase=phase)
                self.analyse(20 + phase)
                self.play(20 + phase, node=3100 + phase, phase=phase)
                rig.wait_seconds(self.server, self.seconds + 0.3)
                out = self.recorded()
                self.server.send("/n_free", 3100 + phase)
                self.assertTrue(np.all(np.isfinite(out)))
                self.assertGreater(np.sqrt(np.mean(out ** 2)), 0.01)
                band = slice(10, 700)
                corr = np.corrcoef(long_term_spectrum(out)[band], long_term_spectrum(self.recording)[band])[0, 1]
                self.assertGreater(corr, 0.8)

    def test_too_few_frames_for_the_clusters_is_an_error(self):
        path = self.server.make_sound("short.wav", ["-r", "44100", "-c", "1"], ["synth", "0.2", "sine", "440"])
        self.server.read_sound(4, path)  # 0.2 s: 18 frames at hop 512, fewer than 23
        self.create(30, source=4)
        self.server.cmd(self.plugin + "/analyze", 30)
        self.server.sync()
        lines = self.server.drain_lines(0.2)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("ERROR: KesmoTalmera - ncv must satisfy"), lines)
        self.assertEqual(self.server.pending_replies("/KesmoTalmera/analyze"), [])


if __name__ == "__main__":
    unittest.main()
