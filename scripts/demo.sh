#!/usr/bin/env bash
# Sets up and builds the plug-ins, then runs the demo: a headless server
# renders each plug-in offline into demo-output/*.wav.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
export KESMO_PLUGIN_DIR="${KESMO_BUILD_DIR:-$here/build}/plugins"
exec /usr/bin/python3 "$here/scripts/demo.py" "$@"
