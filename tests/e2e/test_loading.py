"""The plug-ins load into a real server and answer their version commands."""

import re
import subprocess
import unittest

import kesmo_rig as rig

VERSION = re.compile(r"^Tarnivo: version [0-9a-f]{40}$")


class Loading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = rig.Server()
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)

    def test_start_up_prints_no_error(self):
        startup = "\n".join(self.server.all_lines)
        self.assertNotRegex(startup, r"(?i)error|undefined symbol|cannot open|exception")
        self.assertIn("SuperCollider 3 server ready.", startup)

    def test_version_command_prints_one_line_and_sends_no_reply(self):
        for name in rig.PLUGINS:
            for args in [(), (1, 2.5, "extra", b"blob")]:
                with self.subTest(plugin=name, args=args):
                    lines = self.server.lines_after("/%s/version" % name, *args)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], VERSION)
                    self.assertEqual(self.server.pending_replies(), [])

    def test_two_calls_print_identical_lines(self):
        first = self.server.lines_after("/KesmoSuvasta/version")
        second = self.server.lines_after("/KesmoSuvasta/version")
        self.assertEqual(first, second)

    def test_version_matches_the_checkout(self):
        lines = self.server.lines_after("/KesmoPellorin/version")
        source = rig.os.environ.get("KESMO_SOURCE_DIR", ".")
        head = subprocess.run(["git", "-C", source, "log", "-1", "--format=%H %ct"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if head.returncode != 0 or not head.stdout.strip():
            self.skipTest("not built from a checkout")
        commit, when = head.stdout.split()
        module = rig.os.path.join(rig.PLUGIN_DIR, "KesmoPellorin.so")
        if rig.os.path.getmtime(module) < int(when):
            self.skipTest("the build is older than the checkout's last commit")
        self.assertEqual(lines, ["Tarnivo: version " + commit])

    def test_unit_command_version(self):
        # A unit command is addressed to a node id and a unit index; the
        # "version" command is registered on the class named after the
        # plug-in, which no synth holds, so the server refuses it without
        # calling the plug-in. It must not disturb the server.
        self.server.send("/u_cmd", 1, 0, "version")
        self.assertEqual(self.server.reply("/fail"), ["/u_cmd", "Node 1 not found"])
        self.server.sync()
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    unittest.main()
