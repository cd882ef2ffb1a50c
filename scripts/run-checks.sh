#!/usr/bin/env bash
# Builds the release program and runs the self-check suite; arguments go to the runner.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vesk-checks vesk
exec build/bin/vesk-checks "$@"
