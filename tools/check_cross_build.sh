#!/usr/bin/env bash
# check_cross_build.sh - the transform library compiled for aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu): the vector code and the CPU check exist on x86-64 only, and the
# portable paths must build alone elsewhere. Nothing is run. Usage: tools/check_cross_build.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$work/build" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
      -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ -DKDETOOLS_TESTS=OFF -DKDETOOLS_BENCH=OFF \
      -DKDETOOLS_WERROR=ON >/dev/null
cmake --build "$work/build" -j "$jobs" --target fgt
readelf -h "$work/build/lib/libfgt.so" | grep -q "Machine: *AArch64"
echo "check_cross_build: libfgt builds for aarch64"
