"""Every plug-in renders offline: a score drives it without a reply address,
and the rendered file holds sound."""

import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import demo  # noqa: E402
from kesmo import nrt  # noqa: E402


class OfflineRendering(unittest.TestCase):
    def test_each_plugin_renders_sound_from_a_score(self):
        with tempfile.TemporaryDirectory() as tmp:
            for plugin, values in demo.DEMOS.items():
                with self.subTest(plugin=plugin):
                    path = os.path.join(tmp, plugin + ".wav")
                    console = nrt.render(plugin, values, 3.0, path)
                    problems = [l for l in console.splitlines() if l.startswith("ERROR:") or "FAILURE" in l]
                    self.assertEqual(problems, [])
                    samples = nrt.read_float_wav(path)
                    self.assertGreater(len(samples), 44100 * 2.9)
                    self.assertTrue(all(math.isfinite(s) for s in samples))
                    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
                    self.assertGreater(rms, 0.01)


if __name__ == "__main__":
    unittest.main()
