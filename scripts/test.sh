#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: in the debug build and under
# AddressSanitizer and UndefinedBehaviorSanitizer. Tests run inside a private D-Bus session with an
# unlocked gnome-keyring, so the keyring tests use a real Secret Service. On Linux it then builds the fuzz
# targets with clang and runs each for 30 seconds; a finding fails the run and its input stays in build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# macOS has no Secret Service: there the keychain back-end is tested through a stand-in and the
# Secret Service tests skip.
with_keyring=(scripts/with-keyring.sh)
[ "$(uname -s)" = Darwin ] && with_keyring=()

for preset in dev asan; do
  echo "==> $preset: configure and build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "==> $preset: test" >&2
  ${with_keyring[@]+"${with_keyring[@]}"} ctest --preset "$preset" -j "$jobs" </dev/null
done

# libFuzzer comes with Debian's clang; Apple's clang has none.
if [ "$(uname -s)" = Linux ]; then
  echo "==> fuzz: configure and build" >&2
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  echo "==> fuzz: replay the seeds and the regression inputs" >&2
  ctest --preset fuzz -j "$jobs" </dev/null
  echo "==> fuzz: every target for 30 s" >&2
  bench/fuzz.sh 30
fi
