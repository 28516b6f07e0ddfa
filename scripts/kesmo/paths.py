"""Where the server's pieces are on a Debian system, and what a sound file
holds."""

import os
import wave

STOCK_PLUGIN_DIR = "/usr/lib/SuperCollider/plugins"
SOUNDS_DIR = "/usr/share/SuperCollider/sounds"
# The speech recording that ships with the server (mono, 44.1 kHz).
RECORDING = os.path.join(SOUNDS_DIR, "a11wlk01.wav")
PLUGINS = ("KesmoTalmera", "KesmoSuvasta", "KesmoPellorin")


def built_plugin_dir():
    """The folder of the built plug-ins, from KESMO_PLUGIN_DIR ("" when
    unset)."""
    return os.environ.get("KESMO_PLUGIN_DIR", "")


def plugin_path(plugin_dir):
    """A server plug-in path (-U) with `plugin_dir` first; the stock
    plug-ins stay on it, or units such as Control and Out are missing."""
    return plugin_dir + ":" + STOCK_PLUGIN_DIR


def sound_frames(path):
    """The number of sample frames in a WAV file, read from its header."""
    with wave.open(path) as sound:
        return sound.getnframes()
