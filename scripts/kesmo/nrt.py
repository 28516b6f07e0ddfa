"""Renders a player plug-in offline: scsynth's non-real-time mode reads a
score of timed OSC bundles and writes the output to a sound file. No audio
device and no JACK server are needed, and commands in a score carry no
reply address."""

import array
import os
import struct
import subprocess
import tempfile

from . import paths
from .osc import osc_bundle, osc_message
from .synthdef import query_def


def timetag(seconds):
    return int(seconds * (1 << 32))


def score(entries):
    """entries: [(seconds, [osc message bytes])] -> the score file's bytes."""
    data = b""
    for when, messages in entries:
        bundle = osc_bundle(timetag(when), messages)
        data += struct.pack(">i", len(bundle)) + bundle
    return data


def run_score(entries, out_path, sample_rate=44100, plugin_dir=None, timeout=600):
    """Runs a score through scsynth -N into `out_path` (mono 32-bit float
    WAV) and returns the server's console output."""
    plugin_dir = plugin_dir or paths.built_plugin_dir()
    with tempfile.TemporaryDirectory(prefix="kesmo-nrt-") as tmp:
        score_path = os.path.join(tmp, "score.osc")
        with open(score_path, "wb") as f:
            f.write(score(entries))
        done = subprocess.run(
            ["scsynth", "-N", score_path, "_", out_path, str(sample_rate), "WAV", "float", "-o", "1",
             "-U", paths.plugin_path(plugin_dir)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("scsynth -N failed:\n" + done.stdout)
    return done.stdout


def render(plugin, values, seconds, out_path, source=paths.RECORDING, sample_rate=44100, plugin_dir=None,
           ident=1, extra=(), later=()):
    """Loads `source`, creates instance `ident` with `values`, analyses it
    and plays it for `seconds` into `out_path` (32-bit float WAV). `extra`
    messages are sent at the start, after the analysis command; `later`
    adds (seconds, [messages]) bundles. Returns scsynth's console output."""
    names = [("v%d" % i, 0.0) for i in range(len(values))]
    synthdef = query_def(plugin, "render", names, out_bus=0)
    controls = ["id", float(ident)]
    for (name, _), value in zip(names, values):
        controls += [name, float(value)]
    start = [
        osc_message("/b_allocRead", 1, source, 0, 0),
        osc_message("/d_recv", synthdef.encode()),
        osc_message("/cmd", plugin + "/new", ident, *values),
        osc_message("/cmd", plugin + "/analyze", ident),
    ] + list(extra)
    entries = [
        (0.0, start),
        (0.01, [osc_message("/s_new", "render", 1000, 0, 0, *controls)]),
    ] + sorted(later, key=lambda entry: entry[0]) + [
        (seconds, [osc_message("/c_set", 0, 0)]),
    ]
    return run_score(entries, out_path, sample_rate=sample_rate, plugin_dir=plugin_dir)


def read_float_wav(path):
    """Samples of a mono 32-bit float WAV as an array (no numpy needed)."""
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
