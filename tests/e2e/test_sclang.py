"""The installed extension, driven from SuperCollider's own language client.

The build is installed with `cmake --install` into a temporary folder, and
a headless sclang with a private home folder runs sclang_client.scd, which
compiles the installed classes, indexes and renders their help files,
boots a server on a private dummy JACK server and plays each plug-in
through its class into a buffer. The script reports on lines starting with
"KESMO "; everything else it and the server print is checked for errors.

Two installs are tried, as the README describes them: into the user's
Extensions folder (found by the language and the server without any
setting), and into another folder named by the language's include paths
and the server's plug-in path.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import kesmo_rig as rig

SCLANG = shutil.which("sclang")
CMAKE = shutil.which("cmake")
HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "sclang_client.scd")
BUILD_DIR = os.environ.get("KESMO_BUILD_DIR", "")
PLUGINS = ("KesmoTalmera", "KesmoSuvasta", "KesmoPellorin")
SAMPLE_RATE = 44100  # the recording's rate: the server must run at it
RECORDED_FRAMES = 2 * SAMPLE_RATE  # the script records two seconds
SCRIPT_TIMEOUT = 120  # the script gives up by itself after this
PROCESS_TIMEOUT = SCRIPT_TIMEOUT + 60


def install(prefix):
    """Installs the build into prefix; returns the extension folder."""
    done = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if done.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + done.stdout.decode(errors="replace"))
    return os.path.join(prefix, "Kesmo")


def stop(proc, grace=5.0):
    """Ends sclang and the server it started (same process group)."""
    if proc.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            continue


class Client:
    """One headless sclang run in its own home folder."""

    def __init__(self, root, include_paths=(), plugin_path=None):
        self.home = os.path.join(root, "home")
        self.runtime = os.path.join(root, "runtime")
        self.conf = os.path.join(root, "sclang_conf.yaml")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        with open(self.conf, "w") as conf:
            conf.write("includePaths:\n")
            for path in include_paths:
                conf.write("    - %s\n" % path)
            if not include_paths:
                conf.write("    []\n")
            conf.write("excludePaths:\n    []\npostInlineWarnings: false\n")
        self.plugin_path = plugin_path
        self.port = None
        self.output = ""
        self.returncode = None

    @property
    def extensions_dir(self):
        """The user's Extensions folder as this client's home makes it."""
        return os.path.join(self.home, ".local", "share", "SuperCollider", "Extensions")

    def run(self, jack_name):
        self.port = rig.free_udp_port()
        env = dict(os.environ)
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)
        env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "QT_QPA_PLATFORM": "offscreen",
            "JACK_DEFAULT_SERVER": jack_name,
            "JACK_NO_START_SERVER": "1",
            "KESMO_SC_PORT": str(self.port),
            "KESMO_SOUND": rig.RECORDING,
            "KESMO_SAMPLE_RATE": str(SAMPLE_RATE),
            "KESMO_PLUGIN_PATH": self.plugin_path or "",
            "KESMO_TIMEOUT": str(SCRIPT_TIMEOUT),
        })
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            # The language's web engine refuses to start as root otherwise.
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        proc = subprocess.Popen([SCLANG, "-l", self.conf, SCRIPT], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                cwd=self.home, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=PROCESS_TIMEOUT)
        except subprocess.TimeoutExpired:
            stop(proc)
            out, _ = proc.communicate()
            self.output = out.decode(errors="replace")
            raise AssertionError("sclang did not finish within %d s:\n%s" % (PROCESS_TIMEOUT, self.output))
        finally:
            stop(proc)
            try:
                os.unlink("/dev/shm/SuperColliderServer_%d" % self.port)
            except OSError:
                pass
        self.output = out.decode(errors="replace")
        self.returncode = proc.returncode
        return self

    def reports(self, kind):
        """The words of every "KESMO <kind> ..." line."""
        out = []
        for line in self.output.splitlines():
            words = line.split()
            if len(words) >= 2 and words[0] == "KESMO" and words[1] == kind:
                out.append(words[2:])
        return out

    def report_for(self, kind, name):
        rows = [words[1:] for words in self.reports(kind) if words and words[0] == name]
        if len(rows) != 1:
            raise AssertionError("expected one 'KESMO %s %s' line, got %r\n%s" % (kind, name, rows, self.output))
        return rows[0]


@unittest.skipIf(SCLANG is None, "sclang is not installed (Debian package supercollider-language)")
class LanguageClient(unittest.TestCase):
    def setUp(self):
        if not BUILD_DIR or not os.path.isdir(BUILD_DIR):
            self.fail("KESMO_BUILD_DIR does not name the build: %r" % BUILD_DIR)
        if CMAKE is None:
            self.fail("cmake is not on the path")
        self.root = tempfile.mkdtemp(prefix="kesmo-sclang-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def run_client(self, client):
        with rig.jack_server(sample_rate=SAMPLE_RATE, block=64) as jack_name:
            client.run(jack_name)
        return client

    def check_session(self, client, extension):
        """Everything a run must show, whichever way it was installed."""
        out = client.output
        self.assertEqual(client.returncode, 0, out)
        self.assertEqual(client.reports("exit"), [["0"]], out)
        self.assertEqual(client.reports("fail"), [], out)

        # Classes: compiled from the installed folder, not from the sources.
        classes = os.path.join(extension, "Classes")
        for name in PLUGINS:
            path = client.report_for("class", name + "Query")
            self.assertEqual(path, [os.path.join(classes, name + "Query.sc")], out)

        # Help: indexed from the installed folder and rendered, without the
        # renderer's complaints (arguments that differ from the class's,
        # methods not found, broken links, syntax errors).
        helps = os.path.join(extension, "HelpSource", "Classes")
        for class_name in [name + "Query" for name in PLUGINS] + ["AbstractKesmoQuery"]:
            row = client.report_for("help", class_name)
            self.assertEqual(row, [os.path.join(helps, class_name + ".schelp"), "true"], out)
        complaints = [line for line in out.splitlines()
                      if re.match(r"(WARNING: SCDoc: In|ERROR: In) ", line) and extension in line]
        self.assertEqual(complaints, [], out)

        # The server: at the sound's rate, every plug-in loaded and played.
        self.assertEqual(client.reports("booted"), [["%.1f" % SAMPLE_RATE]], out)
        self.assertEqual(client.reports("sound")[0][1], "%.1f" % SAMPLE_RATE, out)
        self.assertNotRegex(out, r"not installed|FAILURE IN SERVER|ERROR: Kesmo|WARNING: Kesmo|exception")
        for name in PLUGINS:
            with self.subTest(plugin=name):
                self.assertEqual(client.report_for("new", name), ["1"], out)
                self.assertEqual(client.report_for("analyze", name), ["true"], out)
                row = client.report_for("rms", name)
                self.assertNotEqual(row[0], "none", "no recording: %s\n%s" % (row[1:], out))
                frames, rms = row
                self.assertEqual(int(frames), RECORDED_FRAMES, out)
                # The recording's RMS is about 0.15; its resynthesis is of that
                # order, and neither silent nor blown up.
                self.assertGreater(float(rms), 0.01, out)
                self.assertLess(float(rms), 1.0, out)
                self.assertEqual(client.report_for("free", name), ["1"], out)

    def test_installed_into_the_users_extensions_folder(self):
        # Neither the language nor the server is told where the extension is.
        client = Client(os.path.join(self.root, "user"))
        extension = install(client.extensions_dir)
        self.check_session(self.run_client(client), extension)

    def test_installed_elsewhere_with_include_and_plugin_paths(self):
        extension = install(os.path.join(self.root, "prefix"))
        client = Client(os.path.join(self.root, "paths"), include_paths=[extension],
                        plugin_path=os.path.join(extension, "plugins"))
        self.check_session(self.run_client(client), extension)
        # Nothing was put where the server or the language look by default.
        self.assertFalse(os.path.exists(os.path.join(client.extensions_dir, "Kesmo")))


if __name__ == "__main__":
    unittest.main()
