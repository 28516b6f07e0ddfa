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
from kesmo.osc import osc_message  # noqa: E402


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

    def test_models_and_instances_come_and_go_while_rendering(self):
        # One thread runs everything in this mode: a new analysis taking
        # over, a free, and a flush of a playing instance must not wait for a
        # thread that is not there.
        with tempfile.TemporaryDirectory() as tmp:
            for plugin, values in demo.DEMOS.items():
                with self.subTest(plugin=plugin):
                    path = os.path.join(tmp, plugin + ".wav")
                    cmd = osc_message
                    later = [
                        (0.5, [cmd("/cmd", plugin + "/analyze", 1)]),
                        (1.0, [cmd("/cmd", plugin + "/new", 2, *values), cmd("/cmd", plugin + "/analyze", 2)]),
                        (1.5, [cmd("/cmd", plugin + "/free", 1)]),
                        (2.0, [cmd("/cmd", plugin + "/flush")]),
                    ]
                    console = nrt.render(plugin, values, 2.5, path, later=later)
                    problems = [l for l in console.splitlines()
                                if (l.startswith("ERROR:") and "no instance with ID 1" not in l) or "FAILURE" in l]
                    self.assertEqual(problems, [])
                    self.assertIn("ERROR: %s no instance with ID 1" % plugin, console)  # freed at 1.5 s
                    samples = nrt.read_float_wav(path)
                    self.assertGreater(len(samples), 44100 * 2.4)
                    played = samples[int(0.2 * 44100):int(1.4 * 44100)]
                    self.assertTrue(all(math.isfinite(s) for s in samples))
                    self.assertGreater(math.sqrt(sum(s * s for s in played) / len(played)), 0.01)
                    self.assertEqual(max(abs(s) for s in samples[int(1.6 * 44100):]), 0.0)


if __name__ == "__main__":
    unittest.main()
