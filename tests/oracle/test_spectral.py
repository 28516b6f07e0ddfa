"""Checks the STFT against numpy's FFT of the same padded, Hann-windowed
frames, and distance 7 against scipy's Jensen-Shannon distance."""

import os
import subprocess
import tempfile
import unittest
import wave

import numpy as np
from scipy.spatial.distance import jensenshannon

BUILD = os.environ.get("KESMO_BUILD_DIR", "build")
TOOL = os.path.join(BUILD, "tests", "oracle_spectral")
SOUND = "/usr/share/SuperCollider/sounds/a11wlk01.wav"


def first_channel(path):
    """First channel of a 16-bit PCM file as the server holds it: float32."""
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2
        raw = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        raw = raw.reshape(-1, w.getnchannels())[:, 0]
    return (raw.astype(np.float64) / 32768.0).astype(np.float32)


def reference_stft(audio, w, n, h):
    x = audio.astype(np.float64)
    padded = np.zeros(w + len(x) + h)
    padded[w // 2:w // 2 + len(x)] = x
    frames = (len(x) + h) // h
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(w) / w)
    index = np.arange(frames)[:, None] * h + np.arange(w)[None, :]
    return np.fft.rfft(padded[index] * window, n=n, axis=1)


class SpectralOracle(unittest.TestCase):
    def run_tool(self, *args):
        subprocess.run([TOOL, *map(str, args)], check=True)

    def test_stft_of_a_sound_matches_numpy(self):
        audio = first_channel(SOUND)
        self.assertGreater(len(audio), 100000)
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "audio.f32")
            audio.tofile(source)
            for w, n, h in [(1024, 1024, 512), (2048, 2048, 512), (1000, 1024, 256), (512, 2048, 128)]:
                with self.subTest(window=w, fft=n, hop=h):
                    result = os.path.join(tmp, "stft.c128")
                    self.run_tool("stft", source, result, w, n, h)
                    ours = np.fromfile(result, dtype=np.complex128)
                    expected = reference_stft(audio, w, n, h)
                    self.assertEqual(ours.size, expected.size)
                    ours = ours.reshape(expected.shape)
                    # Relative to each frame's largest bin; a silent frame
                    # must be silent in both.
                    scale = np.abs(expected).max(axis=1, keepdims=True)
                    error = np.abs(ours - expected)
                    silent = scale[:, 0] == 0
                    self.assertTrue(np.all(error[silent] == 0))
                    relative = error[~silent] / scale[~silent]
                    self.assertLess(relative.max(), 1e-9)
                    self.assertTrue(np.all(ours[:, 0].imag == 0))
                    self.assertTrue(np.all(ours[:, -1].imag == 0))

    def test_jensen_shannon_matches_scipy(self):
        rng = np.random.default_rng(7)
        for rows, cols in [(60, 40), (25, 3), (8, 257)]:
            with self.subTest(rows=rows, cols=cols):
                # Distributions without zeros, some unnormalised.
                x = rng.uniform(0.01, 1.0, size=(rows, cols))
                x[::3] *= 17.0
                with tempfile.TemporaryDirectory() as tmp:
                    source = os.path.join(tmp, "rows.f64")
                    result = os.path.join(tmp, "d.f64")
                    x.astype("<f8").tofile(source)
                    self.run_tool("jsd", source, result, rows, cols)
                    d = np.fromfile(result, dtype="<f8").reshape(rows, rows)
                expected = np.array([[jensenshannon(x[i], x[j]) for j in range(rows)] for i in range(rows)])
                np.testing.assert_allclose(d, expected, rtol=0, atol=1e-12)
                self.assertTrue(np.all(np.diag(d) == 0))


if __name__ == "__main__":
    unittest.main()
