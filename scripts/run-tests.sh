#!/usr/bin/env bash
# Checks the layout of every C++ file, then builds and runs every test: the unit tests and the
# self-check suite, in the release build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors in both. The release build is also installed
# into a temporary prefix, and an outside project is built and run against that installation
# alone; the Python module of the release build is tested with pytest. A ThreadSanitizer build
# runs the threaded tests and the check suite on eight threads, and every fuzz target runs for a
# short smoke time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh
echo "== format"
bash scripts/check-format.sh
jobs=$(nproc)
for preset in release asan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = release ]; then
    echo "== release install and consumer"
    bash scripts/check-install.sh build
    echo "== release Python module"
    PYTHONPATH=build/python PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
      python/tests
  fi
done
# Threads run only in the check runner and in the memory policy's concurrency test, so the
# ThreadSanitizer build makes just the programs that start them (not the driver and its tests,
# the heaviest part of the tree), which keeps the whole run well inside CI's time limit.
echo "== tsan build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target vesk-checks vesk_checks_tests \
  vesk_compiler_memory_tests
echo "== tsan tests and checks on eight threads"
export TSAN_OPTIONS=halt_on_error=1
build-tsan/bin/vesk_checks_tests
build-tsan/bin/vesk_compiler_memory_tests
build-tsan/bin/vesk-checks --test-threads 8
unset TSAN_OPTIONS
echo "== fuzz smoke"
# A fixed seed makes the smoke repeat the same search on every run, so that its result does not
# depend on luck; longer searches from fresh seeds run by hand with fuzz/run.
VESK_FUZZ_SEED=1 VESK_FUZZ_JOBS=$jobs fuzz/run 20
echo "== all tests passed"
