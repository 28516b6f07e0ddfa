"""Instance commands and the "analyze" message against a real server.

Runs against the test-only KesmoProbe plug-in (fast, controllable analysis)
and against the three shipped plug-ins, whose parameter counts differ."""

import os
import random
import struct
import time
import unittest

import kesmo_rig as rig
from kesmo_rig import Case

TEST_PLUGIN_DIR = os.environ.get("KESMO_TEST_PLUGIN_DIR", "")


def probe_values(source=-1, delay=0, output=-1):
    return [source, delay, output, 1024, -1, -1, 16384]


class Commands:
    """The command table, for one plug-in: its name, its number of
    parameters and a full value list after the identifier."""

    name = None
    num_params = None

    def values(self, source=-1):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.server = rig.Server(plugin_dir=TEST_PLUGIN_DIR + ":" + rig.PLUGIN_DIR)
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)
        cls.server.read_sound(1, rig.RECORDING)


    def c(self, command):
        return self.name + "/" + command

    def r(self, command):
        return "/" + self.name + "/" + command

    def run_cases(self, cases):
        for case in cases:
            with self.subTest(case=case.name):
                rig.run_case(self, self.server, case)

    def test_instance_commands(self):
        n = self.name
        missing = "WARNING: %s received fewer parameters than expected" % n
        self.run_cases([
            Case("create id 5", [(self.c("new"), 5, *self.values())], replies=[(self.r("new"), [1, 5])]),
            Case("create id 5 again", [(self.c("new"), 5, *self.values())],
                 replies=[(self.r("new"), [0, 5])], lines=["ERROR: %s ID 5 already in use" % n]),
            Case("free id 5", [(self.c("free"), 5)], replies=[(self.r("free"), [1, 5])]),
            Case("create after free", [(self.c("new"), 5, *self.values())], replies=[(self.r("new"), [1, 5])]),
            Case("free a missing id", [(self.c("free"), 321)], replies=[(self.r("free"), [1, 321])]),
            Case("update a missing id", [(self.c("setParams"), 7, *self.values())],
                 lines=["ERROR: %s no instance with ID 7" % n], silent=[self.r("setParams")]),
            Case("update with only the id", [(self.c("setParams"), 5)], lines=[missing] * self.num_params,
                 silent=[self.r("setParams")]),
            Case("create with no values", [(self.c("new"), 6)], replies=[(self.r("new"), [1, 6])],
                 lines=[missing] * self.num_params),
            Case("negative id", [(self.c("new"), -3, *self.values()), (self.c("free"), -3)],
                 replies=[(self.r("new"), [1, -3]), (self.r("free"), [1, -3])]),
            Case("missing id reads 0", [(self.c("new"),), (self.c("free"),)],
                 replies=[(self.r("new"), [1, 0]), (self.r("free"), [1, 0])], lines=[missing] * self.num_params),
            Case("flush", [(self.c("flush"),), (self.c("setParams"), 5, *self.values())],
                 lines=["ERROR: %s no instance with ID 5" % n], silent=[self.r("flush")]),
        ])

    def test_creation_that_cannot_get_its_memory_fails_alone(self):
        pages = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        if pages > 96 * 2 ** 30:
            self.skipTest("a machine this large could hold the buffers")
        values = self.values()
        values[-1] = 2 ** 30  # the largest maxFFTSize: streaming buffers of gigabytes
        self.run_cases([
            Case("huge maxFFTSize", [(self.c("new"), 77, *values)], replies=[(self.r("new"), [0, 77])],
                 lines=["ERROR: %s - Not enough memory to create instance ID 77" % self.name]),
            Case("the server goes on", [(self.c("new"), 77, *self.values()), (self.c("free"), 77)],
                 replies=[(self.r("new"), [1, 77]), (self.r("free"), [1, 77])]),
        ])

    def test_reply_bytes(self):
        self.server.pending_replies()
        self.server.cmd(self.c("new"), -2, *self.values())
        raw = self.server.reply_raw(self.r("new"))
        address = ("/%s/new" % self.name).encode()
        address += b"\0" * (4 - len(address) % 4)
        self.assertEqual(raw, address + b",ii\0" + struct.pack(">ii", 1, -2))
        self.server.cmd(self.c("free"), -2)
        raw = self.server.reply_raw(self.r("free"))
        self.assertEqual(raw[-8:], struct.pack(">ii", 1, -2))

    def test_analyze(self):
        n = self.name
        self.run_cases([
            Case("analyze a missing id", [(self.c("analyze"), 99)], replies=[(self.r("analyze"), [99])],
                 lines=["ERROR: %s no instance with ID 99" % n]),
            Case("create without a source", [(self.c("new"), 40, *self.values())],
                 replies=[(self.r("new"), [1, 40])]),
            Case("analyze failing", [(self.c("analyze"), 40)],
                 lines=["ERROR: %s - Source Buffer Supplied But Invalid" % n], silent=[self.r("analyze")]),
            Case("set a source", [(self.c("setParams"), 40, *self.values(source=1))]),
            Case("analyze succeeding", [(self.c("analyze"), 40)], replies=[(self.r("analyze"), [40])]),
            Case("free", [(self.c("free"), 40)], replies=[(self.r("free"), [1, 40])]),
        ])


    def fuzz(self):
        rng = random.Random(1234)
        commands = ["new", "setParams", "free", "analyze"]

        def random_arg():
            kind = rng.randrange(9)
            if kind == 0:
                return rng.randint(-2**31, 2**31 - 1)
            if kind == 1:
                return rng.choice([float("nan"), float("inf"), -float("inf"), 1e30, -1e30, 0.5])
            if kind == 2:
                return "text" * rng.randrange(4)
            if kind == 3:
                return bytes(rng.randrange(256) for _ in range(rng.randrange(20)))
            if kind == 4:  # a blob whose length lies
                return rig.Typed("b", struct.pack(">i", rng.choice([-8, 1 << 30, 200])) + b"abcd")
            if kind == 5:
                return rig.Typed(rng.choice("hdtTFNIc"), b"\0" * rng.choice([0, 4, 8]))
            if kind == 6:
                return rng.randint(-5, 5)
            if kind == 7:
                return rig.Typed("s", b"unterminated")
            return rng.uniform(-3, 3)

        for _ in range(400):
            command = rng.choice(commands)
            args = [random_arg() for _ in range(rng.randrange(12))]
            self.server.cmd(self.c(command), *args)
        self.server.cmd(self.c("flush"))
        self.server.sync(timeout=120)
        self.assertTrue(self.server.alive())
        self.server.pending_replies()
        self.server.cmd(self.c("new"), 12345, *self.values(source=1))
        self.assertEqual(self.server.reply(self.r("new")), [1, 12345])
        self.server.cmd(self.c("analyze"), 12345)
        self.assertEqual(self.server.reply(self.r("analyze"), timeout=30), [12345])
        self.server.cmd(self.c("free"), 12345)
        self.assertEqual(self.server.reply(self.r("free")), [1, 12345])


class ProbeCommands(Commands, unittest.TestCase):
    name = "KesmoProbe"
    num_params = 5

    def values(self, source=-1):
        return probe_values(source)

    def test_analyses_reply_in_order(self):
        ids = list(range(60, 70))
        for i in ids:
            self.server.cmd(self.c("new"), i, *probe_values(source=1, delay=random.Random(i).randint(0, 30)))
        for i in ids:
            self.assertEqual(self.server.reply(self.r("new")), [1, i])
        for i in ids:
            self.server.cmd(self.c("analyze"), i)
        got = [self.server.reply(self.r("analyze"), timeout=30) for _ in ids]
        self.assertEqual(got, [[i] for i in ids])
        for i in ids:
            self.server.cmd(self.c("free"), i)
        self.server.sync()

    def test_flush_during_analysis(self):
        self.server.cmd(self.c("new"), 80, *probe_values(source=1, delay=600))
        self.assertEqual(self.server.reply(self.r("new")), [1, 80])
        self.server.drain_lines()
        self.server.cmd(self.c("analyze"), 80)
        time.sleep(0.2)
        self.server.cmd(self.c("flush"))
        self.assertEqual(self.server.reply(self.r("analyze"), timeout=10), [80])
        self.server.cmd(self.c("setParams"), 80, *probe_values())
        self.server.sync()
        self.assertEqual(self.server.drain_lines(0.2), ["ERROR: %s no instance with ID 80" % self.name])

    def test_fuzzed_arguments_leave_the_server_working(self):
        self.fuzz()

    def test_completion_message_after_successful_create_only(self):
        completion = rig.osc_message("/b_alloc", 900, 16, 1)
        self.server.pending_replies()
        self.server.cmd(self.c("new"), 90, *probe_values(), completion)
        self.assertEqual(self.server.reply(self.r("new")), [1, 90])
        self.assertEqual(self.server.reply("/done"), ["/b_alloc", 900])
        self.server.cmd(self.c("new"), 90, *probe_values(), rig.osc_message("/b_alloc", 901, 16, 1))
        self.assertEqual(self.server.reply(self.r("new")), [0, 90])
        self.server.sync()
        self.assertEqual(self.server.pending_replies("/done"), [])
        self.assertEqual(self.server.buffer_info(901)["frames"], 0)
        # The free command performs its completion message too.
        self.server.cmd(self.c("free"), 90, rig.osc_message("/b_free", 900))
        self.assertEqual(self.server.reply(self.r("free")), [1, 90])
        self.assertEqual(self.server.reply("/done"), ["/b_free", 900])



class ShippedCommands(Commands):
    """The same table for a shipped plug-in, and the fuzz, with its own
    parameter list."""

    defaults = None

    def values(self, source=-1):
        return [source] + self.defaults

    def test_fuzzed_arguments_leave_the_server_working(self):
        self.fuzz()


class TalmeraCommands(ShippedCommands, unittest.TestCase):
    name = "KesmoTalmera"
    num_params = 11
    defaults = [64, 0.3, 1, 100, 0.1, 1, 0.0, -1, 1024, -1, -1, 16384]


class SuvastaCommands(ShippedCommands, unittest.TestCase):
    name = "KesmoSuvasta"
    num_params = 10
    defaults = [64, 0.3, 10, 10, 1, 0.0, -1, 1024, -1, -1, 16384]


class PellorinCommands(ShippedCommands, unittest.TestCase):
    name = "KesmoPellorin"
    num_params = 9
    defaults = [64, 0.3, 0, 0.0, 1.0, -1, 1024, -1, -1, 16384]


if __name__ == "__main__":
    unittest.main()
