"""Renders a short demo through each plug-in in a headless scsynth.

For each player the server loads the recording that ships with
SuperCollider, creates an instance, analyses the sound and plays the
player's resynthesis for a few seconds into a WAV file (the server's
non-real-time mode: no audio device and no JACK server are needed). The
plug-ins' version lines are printed from the same runs."""

import os
import sys

from kesmo import nrt
from kesmo.osc import osc_message

here = os.path.dirname(os.path.abspath(__file__))

# The values after the instance identifier, in each plug-in's parameter order
# (buffer 1 holds the source; -1 is "no buffer").
DEMOS = {
    # source numBands threshold nClusters forgetfulness randomness phase start outputBuffer
    # window hop fft maxFFTSize
    "KesmoTalmera": [1, 64, 0.12, 1, 100, 0.5, 1, 0.0, -1, 2048, 512, -1, 16384],
    # source numBands threshold minDur minDist forget start outputBuffer window hop fft maxFFTSize
    "KesmoSuvasta": [1, 64, 0.3, 10, 10, 4, 0.0, -1, 2048, 512, -1, 16384],
    # source numBands threshold quantize start end outputBuffer window hop fft maxFFTSize
    "KesmoPellorin": [1, 64, 0.3, 0, 0.2, 0.6, -1, 1024, -1, -1, 16384],
}
SECONDS = 8.0


def main():
    out_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "demo-output"))
    os.makedirs(out_dir, exist_ok=True)
    versions = {}
    for plugin, values in DEMOS.items():
        path = os.path.join(out_dir, plugin + ".wav")
        console = nrt.render(plugin, values, SECONDS, path,
                             extra=[osc_message("/cmd", "/%s/version" % plugin)])
        lines = console.splitlines()
        errors = [line for line in lines if line.startswith("ERROR")]
        versions[plugin] = [line for line in lines if ": version " in line]
        samples = nrt.read_float_wav(path)
        peak = max((abs(s) for s in samples), default=0.0)
        print("%s: %.1f s written to %s (peak %.2f)%s" % (
            plugin, len(samples) / 44100.0, path, peak, "" if not errors else "\n  " + "\n  ".join(errors)))
    print("Version lines:")
    for plugin, lines in versions.items():
        for line in lines:
            print("  %s: %s" % (plugin, line))


if __name__ == "__main__":
    main()
