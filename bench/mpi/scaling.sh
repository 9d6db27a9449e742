#!/usr/bin/env bash
# scaling.sh - wall-clock time of yieldfit under mpirun against the number of processes.
#
#   bench/mpi/scaling.sh BUILD_DIR [REPEATS] [N_REF M D B]
#
# BUILD_DIR is an MPI build (cmake -DKDETOOLS_MPI=ON) with the benchmarks (bin/yieldfit,
# bin/yieldfit_bench). Writes one setup file (default N_ref = 10^6, M = 10^5, d = 5, B = 100),
# runs the one-process program on it once for the reference output, then two series, each run
# REPEATS times (default 3) and reported by its best time:
#   fixed:   R processes x T threads, R = 1, 2, 4, 8 and T = cores / R rounded, so R x T stays
#            at the core count;
#   growing: R processes x 1 thread, R = 1, 2, 4, 8: the machine's cores taken up one process
#            at a time.
# Every run's standard output is compared with the reference's: a difference stops the script.
# Figures on a shared machine are noisy; compare ratios within one run of the script.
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

start=$(seconds)
OMP_NUM_THREADS=$cores "$build/bin/yieldfit" >reference.out
echo "# N_ref = $nref, M = $m, d = $d, B = $b; $cores cores ($(lscpu | sed -n 's/^Model name: *//p'))"
echo "# one process without mpirun, $cores threads: $(elapsed "$start") s (one run)"
echo "# series processes threads best_seconds all_seconds"

run() {  # series R T
  local series=$1 r=$2 t=$3 best="" all=""
  for ((i = 0; i < repeats; ++i)); do
    start=$(seconds)
    OMP_NUM_THREADS=$t "${launch[@]}" -x OMP_NUM_THREADS -np "$r" "$build/bin/yieldfit" >run.out
    local s
    s=$(elapsed "$start")
    cmp -s reference.out run.out || { echo "$series $r x $t: the output differs from one process's" >&2; exit 1; }
    all="$all $s"
    if [[ -z $best ]] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
  done
  echo "$series $r $t $best$all"
}

for r in 1 2 4 8; do run fixed "$r" $(((2 * cores + r) / (2 * r))); done
for r in 1 2 4 8; do run growing "$r" 1; done
