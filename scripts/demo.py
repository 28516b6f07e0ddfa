"""Starts a headless scsynth with the three plug-ins and shows them working."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kesmo_rig as rig  # noqa: E402


def main():
    with rig.Server() as server:
        for name in rig.PLUGINS:
            for line in server.lines_after("/%s/version" % name):
                print("%s: %s" % (name, line))


if __name__ == "__main__":
    main()
