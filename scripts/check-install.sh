#!/usr/bin/env bash
# Installs a finished build into a temporary prefix and proves the package usable from there
# alone: the install tree holds the libraries, headers, programs and package files and nothing of
# the tests or benchmarks; the example consumer, copied out of the source tree, configures, builds
# and runs against that prefix; and asking for a version the package does not have fails cleanly.
# Argument: the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "install check: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

for file in bin/vesk bin/vesk-checks lib/libvesk_exchange.a lib/libvesk_compiler.a \
  lib/cmake/vesk/vesk-config.cmake lib/cmake/vesk/vesk-config-version.cmake \
  lib/cmake/vesk/vesk-targets.cmake include/vesk/compiler/graph/graph_compiler.hpp \
  include/vesk/exchange/topology.hpp include/vesk/support/checked_arithmetic.hpp; do
  [ -e "$prefix/$file" ] || fail "missing $file"
done
# Everything installed is one of: the two programs, the two libraries, the package files or a
# public header. Test programs, benchmarks, the private libraries and sources never are.
strays=$(cd "$prefix" && find . -type f \
  ! -path ./bin/vesk ! -path ./bin/vesk-checks \
  ! -path ./lib/libvesk_exchange.a ! -path ./lib/libvesk_compiler.a \
  ! -path './lib/cmake/vesk/*.cmake' ! -path './include/vesk/*.hpp')
[ -z "$strays" ] || fail "unexpected files installed: $strays"
strays=$(cd "$prefix" && find . -name '*_test*' -o -name '*_bench*' -o -name '*gtest*')
[ -z "$strays" ] || fail "test or benchmark files installed: $strays"
if grep -qiE 'gtest|benchmark|nlohmann' -r "$prefix/lib/cmake"; then
  fail "the package configuration requires a test, benchmark or private dependency"
fi

# Every installed header compiles on its own include folder: none reaches back into the source
# tree or into a private library.
(cd "$prefix/include" && find . -name '*.hpp' | sort | sed 's|^\./\(.*\)|#include "\1"|') \
  >"$work/all_headers.cpp"
"${CXX:-c++}" -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" \
  "$work/all_headers.cpp" || fail "the installed headers do not compile on their own"

# The consumer is built from a copy, so nothing can reach back into this tree; the package
# registry is off, so the prefix is the only place find_package may look.
cp -r examples/consumer "$work/consumer"
configure() {
  cmake -S "$work/consumer" -B "$work/consumer-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" "$@"
}
configure >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "consumer did not configure"; }
found=$(sed -n 's/^vesk_DIR:PATH=//p' "$work/consumer-build/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/vesk" ] || fail "consumer found vesk at $found"
cmake --build "$work/consumer-build" >"$work/build.log" || { cat "$work/build.log"; fail "consumer did not build"; }
"$work/consumer-build/vesk_consumer"

# The worked encoder example, built the same way.
cp -r examples/encoder "$work/encoder"
cmake -S "$work/encoder" -B "$work/encoder-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >"$work/encoder.log" 2>&1 &&
  cmake --build "$work/encoder-build" >>"$work/encoder.log" 2>&1 ||
  { cat "$work/encoder.log"; fail "encoder example did not build"; }
"$work/encoder-build/vesk_encoder_example"

rm -rf "$work/consumer-build"
if configure -DVESK_REQUIRED_VERSION=99 >"$work/too-high.log" 2>&1; then
  fail "find_package(vesk 99) succeeded"
fi
grep -q 'requested version "99"' "$work/too-high.log" ||
  { cat "$work/too-high.log"; fail "find_package(vesk 99) failed for another reason"; }
echo "install check passed: consumer built from $prefix alone; vesk 99 refused"
