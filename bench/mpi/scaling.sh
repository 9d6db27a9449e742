#!/usr/bin/env bash
# scaling.sh - wall-clock time of yieldfit under mpirun against the number of processes.
#
#   bench/mpi/scaling.sh BUILD_DIR [REPEATS] [N_REF M D B]
#
# BUILD_DIR is an MPI build (cmake -DKDETOOLS_MPI=ON) with the benchmarks (bin/yieldfit,
# bin/yieldfit_bench). Writes one setup file (default N_ref = 10^6, M = 10^5, d = 5, B = 100)
# and times, REPEATS rounds (default 3), each round running every configuration once:
#   one:     the one-process program without a launcher, on all cores;
#   fixed:   R processes x T threads, R = 1, 2, 4, 8 and T = cores / R rounded, so R x T stays
#            at the core count;
#   growing: R processes x 1 thread, R = 1, 2, 4, 8: the machine's cores taken up one process
#            at a time.
# Each configuration is reported by its best time, with all its times. Every run's standard
# output is compared with the first one's: a difference stops the script. On a shared machine
# the figures are noisy; the rounds put every configuration under the same changing load, so
# compare ratios within one run of the script.
set -euo pipefail
build=$(cd "$1" && pwd)
repeats=${2:-3}
nref=${3:-1000000} m=${4:-100000} d=${5:-5} b=${6:-100}
cores=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bin/yieldfit_bench" --write setup.dat "$nref" "$m" "$d" "$b" >/dev/null

launch=(mpirun --oversubscribe --bind-to none --mca btl self,vader --mca pml ob1)
export OMPI_MCA_btl_vader_single_copy_mechanism=none
if [[ $(id -u) == 0 ]]; then launch+=(--allow-run-as-root); fi

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.2f", b - a }'; }

OMP_NUM_THREADS=$cores "$build/bin/yieldfit" >reference.out
echo "# N_ref = $nref, M = $m, d = $d, B = $b; $cores cores ($(lscpu | sed -n 's/^Model name: *//p'))"
echo "# series processes threads best_seconds all_seconds"

configs=("one 1 $cores")
for r in 1 2 4 8; do configs+=("fixed $r $(((2 * cores + r) / (2 * r)))"); done
for r in 1 2 4 8; do configs+=("growing $r 1"); done
declare -A best all

for ((i = 0; i < repeats; ++i)); do
  for c in "${configs[@]}"; do
    read -r series r t <<<"$c"
    start=$(seconds)
    if [[ $series == one ]]; then
      OMP_NUM_THREADS=$t "$build/bin/yieldfit" >run.out
    else
      OMP_NUM_THREADS=$t "${launch[@]}" -x OMP_NUM_THREADS -np "$r" "$build/bin/yieldfit" >run.out
    fi
    s=$(elapsed "$start")
    cmp -s reference.out run.out || { echo "$c: the output differs from one process's" >&2; exit 1; }
    all[$c]="${all[$c]:-} $s"
    if [[ -z ${best[$c]:-} ]] || awk -v a="$s" -v b="${best[$c]}" 'BEGIN { exit !(a < b) }'; then best[$c]=$s; fi
  done
done
for c in "${configs[@]}"; do echo "$c ${best[$c]}${all[$c]}"; done
