"""Renders a short demo through each plug-in in a headless scsynth.

For each player the server loads the recording that ships with
SuperCollider, creates an instance, analyses the sound and plays the
player's resynthesis for a few seconds into a WAV file (the server's
non-real-time mode: no audio device is needed)."""

import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
import kesmo_rig as rig  # noqa: E402
import nrt_render  # noqa: E402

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
    for plugin, values in DEMOS.items():
        path = os.path.join(out_dir, plugin + ".wav")
        console = nrt_render.render(plugin, values, SECONDS, path)
        errors = [line for line in console.splitlines() if line.startswith("ERROR")]
        samples = nrt_render.read_float_wav(path)
        peak = max((abs(s) for s in samples), default=0.0)
        print("%s: %.1f s written to %s (peak %.2f)%s" % (
            plugin, len(samples) / 44100.0, path, peak, "" if not errors else "\n  " + "\n  ".join(errors)))
    print("Version lines:")
    with rig.Server() as server:
        for plugin in DEMOS:
            for line in server.lines_after("/%s/version" % plugin):
                print("  %s: %s" % (plugin, line))


if __name__ == "__main__":
    main()
