#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tarnell.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
# Only what the program needs: the tests are scripts/test.sh's to build.
BUILD_TARGET=tarnell "$here/scripts/build.sh"
exec "$here/build/app/tarnell" "$@"
