"""A synth's local buffers as a player's source and output buffer, for each
player: while the synth runs, an analysis reads the local source; once the
synth is freed (and its local buffers with it), an analysis of the instance
finds no source, the server keeps running, and the instance still plays
from a global buffer. In the AddressSanitizer build nothing may be
reported."""

import unittest

import numpy as np

import kesmo_rig as rig
from kesmo.synthdef import SynthDef
from test_pellorin import PARAMS as PELLORIN
from test_suvasta import PARAMS as SUVASTA
from test_talmera import PARAMS as TALMERA

SOURCE = 1
RECORD = 2
NODE = 6000
LOCAL_FRAMES = 44100  # one second of the recording

# (plug-in, parameters, info values)
PLAYERS = [("KesmoTalmera", TALMERA, 2), ("KesmoSuvasta", SUVASTA, 2), ("KesmoPellorin", PELLORIN, 4)]


def local_buffers_def(plugin, params, info):
    """A synth that records the global source into a local buffer and gives
    the query unit that buffer as its source and another local buffer (of
    the info values' size) as its output buffer."""
    sd = SynthDef("localBuffers")
    controls = sd.control([("id", 0.0)] + list(params))
    # MaxLocalBufs(count), then LocalBuf(channels, frames, MaxLocalBufs).
    count = sd.add("MaxLocalBufs", SynthDef.SCALAR, [2.0], 1)
    source = sd.add("LocalBuf", SynthDef.SCALAR, [1.0, float(LOCAL_FRAMES), (count, 0)], 1)
    output = sd.add("LocalBuf", SynthDef.SCALAR, [1.0, float(info), (count, 0)], 1)
    # PlayBuf.ar(buf, rate, trigger, startPos, loop, doneAction)
    played = sd.add("PlayBuf", SynthDef.AUDIO, [float(SOURCE), 1.0, 1.0, 0.0, 0.0, 0.0], 1)
    # RecordBuf.ar(buf, offset, recLevel, preLevel, run, loop, trigger, doneAction, signal)
    sd.add("RecordBuf", SynthDef.AUDIO, [(source, 0), 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, (played, 0)], 1)
    inputs = [0.0, controls["id"]]
    for name, _ in params:
        inputs.append((source, 0) if name == "source" else (output, 0) if name == "outputBuffer"
                      else controls[name])
    query = sd.add(plugin + "Query", SynthDef.AUDIO, inputs, 1)
    sd.add("Out", SynthDef.AUDIO, [0.0, (query, 0)], 0)
    return sd


class LocalBuffers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rig.use_sanitizer_runtime()

    def reports(self, server):
        return [l for l in server.all_lines if any(r in l for r in rig.SANITIZER_REPORT)]

    def check(self, plugin, params, info):
        with rig.Server(sample_rate=44100) as server:
            server.read_sound(SOURCE, rig.RECORDING)
            server.load_def(local_buffers_def(plugin, params, info))
            server.load_def(rig.query_def(plugin, "recorded", params, record_buffer=RECORD))
            playing = rig.command_values(params, source=-1, outputBuffer=-1)
            server.cmd(plugin + "/new", 1, *playing)
            self.assertEqual(server.reply("/%s/new" % plugin), [1, 1])

            # While the synth runs, its local source is analysed, and the
            # model plays, writing the info values into the local output.
            controls = [("id", 1)] + [(n, v) for (n, _), v in zip(params, playing)]
            server.new_synth("localBuffers", NODE, controls)
            rig.wait_seconds(server, 1.2)  # the local source is recorded
            server.cmd(plugin + "/analyze", 1)
            self.assertEqual(server.reply("/%s/analyze" % plugin, timeout=120), [1])
            rig.wait_seconds(server, 0.5)
            server.sync()
            self.assertEqual([l for l in server.drain_lines() if "ERROR" in l], [])

            # The synth goes, and its local buffers with it: the instance
            # has no source any more, and says so.
            server.send("/n_free", NODE)
            server.sync()
            for _ in range(3):
                server.cmd(plugin + "/analyze", 1)
                server.sync(timeout=120)
                self.assertEqual(server.drain_lines(0.2),
                                 ["ERROR: %s - Source Buffer Supplied But Invalid" % plugin],
                                 "\n".join(server.all_lines[-20:]))
            self.assertEqual(server.pending_replies("/%s/analyze" % plugin), [])
            self.assertTrue(server.alive(), "\n".join(server.all_lines[-30:]))

            # The model analysed from the local source still plays, in a synth
            # of global buffers only.
            server.alloc(RECORD, 44100)
            server.new_synth("recorded", NODE + 1, controls)
            rig.wait_seconds(server, 1.3)
            out = np.array(server.get_samples(RECORD, 44100))
            self.assertTrue(np.all(np.isfinite(out)))
            self.assertGreater(np.sqrt(np.mean(out ** 2)), 0.01)
            # And the global source is analysed again once a unit names it.
            server.send("/n_set", NODE + 1, "source", float(SOURCE))
            rig.wait_seconds(server, 0.1)
            server.cmd(plugin + "/analyze", 1)
            self.assertEqual(server.reply("/%s/analyze" % plugin, timeout=120), [1])
            self.assertEqual([l for l in server.drain_lines() if "ERROR" in l or "error" in l], [])
            self.assertTrue(server.alive(), "\n".join(server.all_lines[-30:]))
            self.assertEqual(self.reports(server), [], "\n".join(server.all_lines[-60:]))

    def test_talmera(self):
        self.check(*PLAYERS[0])

    def test_suvasta(self):
        self.check(*PLAYERS[1])

    def test_pellorin(self):
        self.check(*PLAYERS[2])


if __name__ == "__main__":
    unittest.main()
