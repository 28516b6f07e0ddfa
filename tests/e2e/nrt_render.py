"""Renders a player plug-in offline: scsynth's non-real-time mode reads a
score of timed OSC bundles and writes the output to a sound file. No audio
device and no JACK server are needed, and commands in a score carry no
reply address."""

import os
import struct
import subprocess
import tempfile

import kesmo_rig as rig


def timetag(seconds):
    return int(seconds * (1 << 32))


def score(entries):
    """entries: [(seconds, [osc message bytes])] -> the score file's bytes."""
    data = b""
    for when, messages in entries:
        bundle = rig.osc_bundle(timetag(when), messages)
        data += struct.pack(">i", len(bundle)) + bundle
    return data


def render(plugin, values, seconds, out_path, source=rig.RECORDING, sample_rate=44100, plugin_dir=None,
           ident=1, extra=(), later=()):
    """Loads `source`, creates instance `ident` with `values`, analyses it
    and plays it for `seconds` into `out_path` (32-bit float WAV); `later`
    adds (seconds, [messages]) bundles to the score. Returns scsynth's
    console output."""
    plugin_dir = plugin_dir or rig.PLUGIN_DIR
    names = [("v%d" % i, 0.0) for i in range(len(values))]
    synthdef = rig.query_def(plugin, "render", names, out_bus=0)
    controls = ["id", float(ident)]
    for (name, _), value in zip(names, values):
        controls += [name, float(value)]
    start = [
        rig.osc_message("/b_allocRead", 1, source, 0, 0),
        rig.osc_message("/d_recv", synthdef.encode()),
        rig.osc_message("/cmd", plugin + "/new", ident, *values),
        rig.osc_message("/cmd", plugin + "/analyze", ident),
    ] + list(extra)
    entries = [
        (0.0, start),
        (0.01, [rig.osc_message("/s_new", "render", 1000, 0, 0, *controls)]),
    ] + sorted(later, key=lambda entry: entry[0]) + [
        (seconds, [rig.osc_message("/c_set", 0, 0)]),
    ]
    with tempfile.TemporaryDirectory(prefix="kesmo-nrt-") as tmp:
        score_path = os.path.join(tmp, "score.osc")
        with open(score_path, "wb") as f:
            f.write(score(entries))
        done = subprocess.run(
            ["scsynth", "-N", score_path, "_", out_path, str(sample_rate), "WAV", "float", "-o", "1",
             "-U", plugin_dir + ":" + rig.STOCK_PLUGIN_DIR],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError("scsynth -N failed:\n" + done.stdout)
    return done.stdout


def read_float_wav(path):
    """Samples of a mono 32-bit float WAV as a list (no numpy needed)."""
    import array
    with open(path, "rb") as f:
        data = f.read()
    pos = 12
    samples = array.array("f")
    while pos + 8 <= len(data):
        chunk, size = struct.unpack_from("<4sI", data, pos)
        if chunk == b"data":
            samples.frombytes(data[pos + 8:pos + 8 + size])
            break
        pos += 8 + size + (size & 1)
    return samples
