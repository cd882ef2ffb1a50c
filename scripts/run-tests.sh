#!/usr/bin/env bash
# Builds and runs every test: the unit tests and the self-check suite, in the release build and
# again under AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are errors in both. The
# release build is also installed into a temporary prefix, and an outside project is built and
# run against that installation alone. A ThreadSanitizer build runs the unit tests and the check
# suite on eight threads, and every fuzz target runs for a short smoke time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh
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
  fi
done
echo "== tsan build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== tsan tests"
ctest --preset tsan -j "$jobs"
echo "== tsan checks on eight threads"
TSAN_OPTIONS=halt_on_error=1 build-tsan/bin/vesk-checks --test-threads 8
echo "== fuzz smoke"
VESK_FUZZ_JOBS=$jobs fuzz/run 20
echo "== all tests passed"
