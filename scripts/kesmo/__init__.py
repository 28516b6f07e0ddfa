"""Python tools for driving the Kesmo plug-ins from outside a server.

- `kesmo.osc`: OSC 1.0 messages and bundles, and a reader for replies.
- `kesmo.synthdef`: synth definition files, and a synth around one
  `<plugin>Query` unit.
- `kesmo.nrt`: rendering a plug-in offline with scsynth's non-real-time mode.
- `kesmo.paths`: where the server's stock plug-ins and sounds are, the
  built plug-ins, and the length of a sound file.

Only the Python standard library is used. The demo (scripts/demo.py) and
the end-to-end test rig (tests/e2e/kesmo_rig.py) are both built on it.
"""
