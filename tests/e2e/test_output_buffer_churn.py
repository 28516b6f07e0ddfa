"""A client frees, re-allocates and resizes the output buffer of playing
query units all the while, for each player: the server must keep running,
its audio must keep going, the info values must arrive again once the
buffer has the right size, and in the AddressSanitizer build nothing may be
reported.

Eight units play one instance with a small window and hop (so that every
block writes the info values several times) into one output buffer, whose
size keeps moving between one frame short of the info values and exactly
the info values, with frees in between. The synths have an odd number of
controls, which leaves their unit records misaligned.

KESMO_CHURN_SECONDS sets how long the buffer is churned (default 30)."""

import os
import sys
import time
import unittest

import numpy as np

import kesmo_rig as rig
from test_pellorin import PARAMS as PELLORIN
from test_suvasta import PARAMS as SUVASTA
from test_talmera import PARAMS as TALMERA

SOURCE = 1
OUTPUT = 2
RECORD = 3
UNITS = 8
NODE = 5000
SECONDS = float(os.environ.get("KESMO_CHURN_SECONDS", "30"))
# Short enough that an analysis with a hop of 16 stays small.
SOURCE_FRAMES = 44100

# (plug-in, parameters, info values, whether they move every hop)
PLAYERS = [("KesmoTalmera", TALMERA, 2, True), ("KesmoSuvasta", SUVASTA, 2, True),
           ("KesmoPellorin", PELLORIN, 4, False)]


class OutputBufferChurn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rig.use_sanitizer_runtime()

    def churn(self, plugin, params, info, moving):
        with rig.Server(sample_rate=44100) as server:
            server.send("/b_allocRead", SOURCE, rig.RECORDING, 0, SOURCE_FRAMES)
            server.reply("/done", timeout=30)
            server.alloc(OUTPUT, info)
            # An odd number of controls (the identifier and one per value,
            # padded with a spare one when even) makes the server place the
            # synth's units 4 bytes off an 8-byte boundary, as it does for
            # many ordinary synth definitions.
            pad = [("spare", 0.0)] if (len(params) + 1) % 2 == 0 else []
            server.load_def(rig.query_def(plugin, "churned", params, extra_controls=pad))
            server.load_def(rig.query_def(plugin, "recorded", params, record_buffer=RECORD, extra_controls=pad))

            playing = rig.command_values(params, source=SOURCE, outputBuffer=OUTPUT, window=256, hop=16, fft=-1)
            server.cmd(plugin + "/new", 1, *playing)
            self.assertEqual(server.reply("/%s/new" % plugin), [1, 1])
            server.cmd(plugin + "/analyze", 1)
            self.assertEqual(server.reply("/%s/analyze" % plugin, timeout=120), [1])
            controls = [("id", 1)] + [(n, v) for (n, _), v in zip(params, playing)]
            for k in range(UNITS):
                server.new_synth("churned", NODE + k, controls)
            try:
                server.sync(timeout=20)
            except rig.ServerError:
                time.sleep(0.5)  # the last console lines
                self.fail("the units did not start:\n" + "\n".join(server.all_lines[-20:]))
            rig.wait_seconds(server, 0.2)
            server.drain_lines()

            start = time.time()
            survived = None
            rounds = 0
            while time.time() - start < SECONDS:
                if not server.alive():
                    survived = time.time() - start
                    break
                for frames in (info, info - 1, info, 0, info - 1, info):
                    if frames == 0:
                        server.send("/b_free", OUTPUT)
                    else:
                        server.send("/b_alloc", OUTPUT, frames, 1)
                rounds += 1
                if rounds % 10 == 0:
                    try:
                        server.sync(timeout=10)
                    except rig.ServerError:
                        survived = time.time() - start
                        break
                    server.pending_replies()
            if survived is None and not server.alive():
                survived = time.time() - start
            survived = SECONDS if survived is None else survived
            sys.stderr.write("%s: the server ran %.1f s of %.0f s of churn (%d rounds)\n"
                             % (plugin, survived, SECONDS, rounds))
            reports = [l for l in server.all_lines if any(r in l for r in rig.SANITIZER_REPORT)]
            self.assertEqual(reports, [], "\n".join(server.all_lines[-60:]))
            self.assertTrue(server.alive(), "scsynth died (exit status %s) after %.1f s:\n%s"
                            % (server.scsynth.returncode, survived, "\n".join(server.all_lines[-30:])))

            # The buffer back at its size (zeroed): the info values arrive
            # again, and move where the player's move every hop.
            server.alloc(OUTPUT, info)
            seen = set()
            for _ in range(10):
                rig.wait_seconds(server, 0.05)
                got = tuple(server.get_samples(OUTPUT, info))
                self.assertTrue(all(np.isfinite(got)), got)
                seen.add(got)
            self.assertTrue(any(any(v != 0 for v in got) for got in seen), seen)
            if moving:
                self.assertGreater(len(seen), 2, seen)

            # The instance still plays.
            server.alloc(RECORD, 44100)
            server.new_synth("recorded", NODE + UNITS, controls)
            rig.wait_seconds(server, 1.3)
            out = np.array(server.get_samples(RECORD, 44100))
            self.assertTrue(np.all(np.isfinite(out)))
            self.assertGreater(np.sqrt(np.mean(out ** 2)), 0.01)
            self.assertEqual([l for l in server.drain_lines() if "ERROR" in l or "error" in l], [])
            self.assertEqual([l for l in server.all_lines if any(r in l for r in rig.SANITIZER_REPORT)], [])

    def test_talmera(self):
        self.churn(*PLAYERS[0])

    def test_suvasta(self):
        self.churn(*PLAYERS[1])

    def test_pellorin(self):
        self.churn(*PLAYERS[2])


if __name__ == "__main__":
    unittest.main()
