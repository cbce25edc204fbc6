#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test.
# --sanitize: instead, the whole native suite in its own build under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-sanitize).
set -euo pipefail
sanitize=0
if [ "${1:-}" = --sanitize ]; then sanitize=1; fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compilations are cached by path relative to the checkout, so another clone reuses them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
if [ $sanitize = 1 ]; then
  bash scripts/build.sh --sanitize
  # Leaks inside the libraries below us are listed with their reasons in the suppressions file; any
  # other leak, memory fault or undefined behaviour fails the test that met it.
  export ASAN_OPTIONS=detect_leaks=1
  export LSAN_OPTIONS=suppressions=$root/tests/sanitize/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  exec ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)"
fi
bash scripts/build.sh
status=0
# The format check (seconds); scripts/lint.sh without options adds clang-tidy.
bash scripts/lint.sh --format || status=$?
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=$?
# Each fuzz target for a few seconds over its seeds and the inputs that once broke it.
bash scripts/fuzz.sh 5 || status=$?
# The Windows half, cross-built and run under Wine, when its build is present.
if [ -x scripts/test_windows.sh ]; then
  bash scripts/test_windows.sh || status=$?
fi
# The Windows release, built, installed and run under Wine, when its dependencies are in the cache
# (building them once takes about an hour, so the test command does not).
if bash scripts/windows_deps.sh --check; then
  bash scripts/release_windows.sh || status=$?
else
  echo "test: skipped the Windows release test (its dependencies are not built; bash scripts/windows_deps.sh builds them once)"
fi
exit $status
