#!/usr/bin/env bash
# Start-up to first paint and idle PSS and USS of the program against a bare WebKitGTK window with
# the program's sandbox and ephemeral settings and against a plain one, all under one Xvfb with a
# white root window. Build first (scripts/build.sh). Extra arguments go to the script (e.g. --runs 9).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
exec xvfb-run -a -s "-screen 0 1024x768x24 -wr" dbus-run-session -- \
  /usr/bin/python3 "$here/bench/startup_memory.py" "$build_dir/app/tarnell" "$build_dir/bench/minimal_webview" "$@"
