#!/usr/bin/env bash
# check_package.sh - the README's build on a machine without GoogleTest, its install into a
# temporary prefix, and two C consumers of the installed library: examples/c found with
# find_package(fgt), and the same program compiled with pkg-config's flags. Each runs a plan
# against a direct sum of its own. Usage: tools/check_package.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# GoogleTest hidden from the configure step: it must succeed, say once that the tests are left
# out, and build.
cmake -S . -B "$work/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON | tee "$work/configure.log"
grep -q "GoogleTest not found .*the tests are left out" "$work/configure.log"
cmake --build "$work/build" -j "$jobs"
if [ -e "$work/build/CTestTestfile.cmake" ]; then
  echo "check_package: tests were configured without GoogleTest" >&2
  exit 1
fi

cmake --install "$work/build" --prefix "$prefix"
for f in bin/yieldfit bin/kdeval bin/kdebench include/fgt.h lib/libfgt.so lib/pkgconfig/fgt.pc \
         lib/cmake/fgt/fgtConfig.cmake lib/cmake/fgt/fgtConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || { echo "check_package: $f was not installed" >&2; exit 1; }
done
major=$(sed -n 's/^#define FGT_VERSION_MAJOR \([0-9]*\)$/\1/p' fgt/include/fgt.h)
objdump -p "$prefix/lib/libfgt.so" | grep -q "SONAME *libfgt.so.$major\$"

# The installed programs find their library (run one on its example).
mkdir "$work/run" && cp examples/kdeval/setup.dat "$work/run/"
(cd "$work/run" && "$prefix/bin/kdeval") && [ -s "$work/run/out.dat" ]

# Consumer 1: a C99 CMake project with find_package(fgt).
cmake -S examples/c -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/consumer-cmake"
"$work/consumer-cmake/plan_example"

# Consumer 2: the same C source with pkg-config's flags.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cc -std=c99 -pedantic -Wall -Wextra -Werror examples/c/plan_example.c $(pkg-config --cflags --libs fgt) -lm \
   -o "$work/plan_example_pc"
LD_LIBRARY_PATH=$prefix/lib "$work/plan_example_pc"
echo "check_package: build without GoogleTest, install and both consumers fine"
