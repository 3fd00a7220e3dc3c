#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the interface's units, the C++ tests,
# the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the end-to-end tests.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
failed=0

step() { printf '\n=== %s ===\n' "$1"; }

step "install"
"$here/scripts/install-deps.sh" || exit 1

step "interface: build, unit tests and browser tests"
(cd "$here/ui" && npm run --silent build && npm test --silent && npm run --silent test:e2e) || failed=1

step "sanitizer build and tests"
BUILD_DIR="$here/build-asan" BUILD_TYPE=Debug "$here/scripts/build.sh" -DTLX_SANITIZE=ON || exit 1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$here/build-asan" -j "$jobs" --output-on-failure -LE e2e || failed=1

step "build and tests"
BUILD_DIR="$here/build" "$here/scripts/build.sh" || exit 1
# The end-to-end tests need a display and a session bus; the rest runs the same either way.
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  ctest --test-dir "$here/build" -j "$jobs" --output-on-failure || failed=1

exit $failed
