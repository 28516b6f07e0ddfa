"""Synth definition files (format "SCgf", version 2), so that the query
units can be placed in synths without the language client."""

import struct


def _pstring(text):
    raw = text.encode()
    return struct.pack(">B", len(raw)) + raw


class SynthDef:
    """A synth definition built unit by unit.

    `add` returns the unit's index; an input is either a float constant or a
    (unit index, output index) pair."""

    SCALAR, CONTROL, AUDIO = 0, 1, 2

    def __init__(self, name):
        self.name = name
        self.constants = []
        self.params = []  # (name, default)
        self.units = []

    def control(self, names_and_defaults):
        """Adds one Control unit with a settable output per parameter and
        returns {name: (unit, output)}."""
        first = len(self.params)
        self.params.extend(names_and_defaults)
        unit = self.add("Control", self.CONTROL, [], len(names_and_defaults), special=first)
        return {name: (unit, i) for i, (name, _) in enumerate(names_and_defaults)}

    def const(self, value):
        value = float(value)
        for i, existing in enumerate(self.constants):
            if struct.pack(">f", existing) == struct.pack(">f", value):
                return i
        self.constants.append(value)
        return len(self.constants) - 1

    def add(self, cls, rate, inputs, outputs, special=0, output_rate=None):
        encoded = []
        for source in inputs:
            if isinstance(source, tuple):
                encoded.append(source)
            else:
                encoded.append((-1, self.const(source)))
        out_rate = rate if output_rate is None else output_rate
        self.units.append((cls, rate, encoded, [out_rate] * outputs, special))
        return len(self.units) - 1

    def encode(self):
        data = b"SCgf" + struct.pack(">ih", 2, 1)
        data += _pstring(self.name)
        data += struct.pack(">i", len(self.constants))
        data += b"".join(struct.pack(">f", c) for c in self.constants)
        data += struct.pack(">i", len(self.params))
        data += b"".join(struct.pack(">f", float(d)) for _, d in self.params)
        data += struct.pack(">i", len(self.params))
        data += b"".join(_pstring(n) + struct.pack(">i", i) for i, (n, _) in enumerate(self.params))
        data += struct.pack(">i", len(self.units))
        for cls, rate, inputs, out_rates, special in self.units:
            data += _pstring(cls) + struct.pack(">biih", rate, len(inputs), len(out_rates), special)
            for unit, index in inputs:
                data += struct.pack(">ii", unit, index)
            data += b"".join(struct.pack(">b", r) for r in out_rates)
        data += struct.pack(">h", 0)
        return data


def query_def(plugin, name, params, record_buffer=None, out_bus=None, special=0, extra_controls=()):
    """A synth with one `<plugin>Query` unit.

    `params` is the ordered list of (control name, default) the unit reads
    after the identifier; "id" is always a control too. The unit's output is
    recorded into `record_buffer` (RecordBuf, no loop) and/or written to
    `out_bus`."""
    sd = SynthDef(name)
    controls = sd.control([("id", 0.0)] + list(params) + list(extra_controls))
    inputs = [0.0, controls["id"]] + [0.0] * special + [controls[n] for n, _ in params]
    query = sd.add(plugin + "Query", SynthDef.AUDIO, inputs, 1, special=special)
    if record_buffer is not None:
        # RecordBuf.ar(buf, offset, recLevel, preLevel, run, loop, trigger, doneAction, signal)
        sd.add("RecordBuf", SynthDef.AUDIO,
               [float(record_buffer), 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, (query, 0)], 1)
    if out_bus is not None:
        sd.add("Out", SynthDef.AUDIO, [float(out_bus), (query, 0)], 0)
    return sd
