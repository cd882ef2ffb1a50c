#!/usr/bin/env bash
# Builds and runs every test: the unit tests and the self-check suite, in the release build and
# again under AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are errors in both. The
# release build is also installed into a temporary prefix, and an outside project is built and
# run against that installation alone; the Python module of the release build is tested with
# pytest.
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
    echo "== release Python module"
    PYTHONPATH=build/python PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
      python/tests
  fi
done
echo "== all tests passed"
