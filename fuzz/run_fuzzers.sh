#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 20) from its seed corpus. Exits non-zero on a crash, a hang or a sanitizer report;
# the input that caused it is left in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
targets=(setup_reader_fuzz yieldfit_input_fuzz density_input_fuzz)

cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
mkdir -p build-fuzz/artifacts
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t"
  mkdir -p "$work"
  echo "fuzzing $t for ${seconds}s"
  "build-fuzz/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" "$work" "fuzz/corpus/${t%_fuzz}" 2>&1 |
    grep -E "^(#|==|SUMMARY|ERROR|stat::number_of_executed_units|Done)" | tail -n 5
done
