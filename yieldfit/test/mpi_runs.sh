#!/usr/bin/env bash
# yieldfit under mpirun with 1, 2 and 3 processes against the one-process program: the same
# standard output byte for byte, the same exit status and the same message, on the shipped
# example, on a generated file with 40 replicates and on files that fail (refused by the
# leader, refused after the bandwidth line while the others compute, a replicate without an
# estimate on another process). Every run has a time limit: a failure must end the launch.
#
#   mpi_runs.sh MPIEXEC YIELDFIT_MPI YIELDFIT_SINGLE EXAMPLE_SETUP
set -u
mpiexec=$1 mpi_exe=$2 single_exe=$3 example=$4

# Open MPI in containers and on shared machines: more processes than cores, shared memory
# without the single-copy mechanism (often not permitted in containers), no binding (the runs
# share the machine with other tests), and root where CI runs as root.
launch=("$mpiexec" --oversubscribe --bind-to none --mca btl self,vader --mca pml ob1)
export OMPI_MCA_btl_vader_single_copy_mechanism=none
if [[ $(id -u) == 0 ]]; then launch+=(--allow-run-as-root); fi
export OMP_NUM_THREADS=2
limit=30

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The lines the program wrote to standard error, without the launcher's own notes (framed by
# rules of dashes).
program_lines() { awk '/^-----/ { framed = !framed; next } !framed' "$1"; }

# check NAME SETUP_FILE [PROCESS_COUNTS]: each process count (default 1, 2, 3) against the
# one-process program.
check() {
  local name=$1 setup=$2 dir="$work/$1"
  local counts=("${@:3}")
  ((${#counts[@]} > 0)) || counts=(1 2 3)
  mkdir -p "$dir" && cp "$setup" "$dir/setup.dat"
  (cd "$dir" && timeout "$limit" "$single_exe" >single.out 2>single.err)
  local want=$?
  for np in "${counts[@]}"; do
    (cd "$dir" && timeout "$limit" "${launch[@]}" -np "$np" "$mpi_exe" >np$np.out 2>np$np.err)
    local got=$?
    local ok=1
    if [[ $got == 124 ]]; then echo "$name, $np processes: no end within $limit s"; ok=0; fi
    if [[ $got != "$want" ]]; then echo "$name, $np processes: exit status $got, one process: $want"; ok=0; fi
    if ! cmp -s "$dir/single.out" "$dir/np$np.out"; then
      echo "$name, $np processes: standard output differs"; diff "$dir/single.out" "$dir/np$np.out"; ok=0
    fi
    if ! diff <(program_lines "$dir/single.err") <(program_lines "$dir/np$np.err") >/dev/null; then
      echo "$name, $np processes: the messages differ"; cat "$dir/np$np.err"; ok=0
    fi
    if ((ok)); then echo "ok: $name, $np processes (status $got)"; else failures=$((failures + 1)); fi
  done
  if [[ $want == 0 && ! -s "$dir/single.out" ]]; then echo "$name: no output"; failures=$((failures + 1)); fi
}

# A two-dimensional sample: reference rows from a flat background, data rows with a peak;
# 40 replicates (any awk: the runs are compared with each other, not with stored figures).
awk 'BEGIN { srand(3); print 4000, 1500, 2, 40, 917;
  print 0, 0; print 1, 1; print 0, 0; print 0.4, 0.6; print 0.1, 0.15;
  for (i = 0; i < 4000; i++) print 0.01 + 0.98 * rand(), 0.01 + 0.98 * rand();
  for (i = 0; i < 1500; i++)
    if (i % 5 == 0) print 0.3 + 0.2 * rand(), 0.45 + 0.3 * rand();
    else print 0.01 + 0.98 * rand(), 0.01 + 0.98 * rand(); }' >"$work/generated.dat"

# One dimension, 40 reference rows, `same` of them at 0.5: resamples that draw too many of
# those have no spread. With 20 and seed 6 the first such replicate is the 24th, computed by
# another process than the leader for 2 and 3 processes; with 24 the reference rows
# themselves do not spread, found by the leader after the others have started.
degenerate() {
  awk -v same="$1" -v seed="$2" 'BEGIN { srand(11); print 40, 60, 1, 40, seed;
    print 0; print 1; print 0; print 0.5; print 0.1;
    for (i = 0; i < 40; i++) print (i < same ? 0.5 : 0.05 + 0.9 * rand());
    for (i = 0; i < 60; i++) print (i % 3 == 0 ? 0.45 + 0.1 * rand() : 0.05 + 0.9 * rand()); }'
}
# Two replicates: with 3 processes the leader has the first pass alone and each other process
# one replicate; with 5, two processes have nothing to do.
awk 'NR == 1 { $4 = 2 } { print }' "$work/generated.dat" >"$work/two_replicates.dat"
degenerate 20 6 >"$work/replicate_fails.dat"
degenerate 24 6 >"$work/no_spread.dat"
printf '40 60 1 x 6\n' >"$work/malformed.dat"

check example "$example"
check generated "$work/generated.dat"
check two_replicates "$work/two_replicates.dat" 3 5
check replicate_fails "$work/replicate_fails.dat"
check no_spread "$work/no_spread.dat"
check malformed "$work/malformed.dat"

if ((failures > 0)); then echo "$failures failed"; exit 1; fi
