#!/usr/bin/env bash
# tools_test.sh - the analysis scripts end to end: plot_fit.py's one-line messages for missing and
# malformed files, the picture it draws, and a short, repeatable toys.py run.
#
#   tools_test.sh MODE PYTHON YIELDFIT TOOLS_FOLDER    (MODE: plot-refusals, plot-renders, toys)
#
# Exit status 0 when every check holds, 1 otherwise, 77 (skipped) for plot-renders when PYTHON
# cannot import numpy and matplotlib.
set -u
mode=$1 py=$2 yieldfit=$3 tools=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cp "$here/small_setup.dat" setup.dat
"$yieldfit" --events events.tsv --scan scan.tsv setup.dat >/dev/null || fail "yieldfit on the fixture"

# refusal NAME TEXT ARGS...: plot_fit.py ARGS exits with 2, says TEXT in one line, writes no picture.
refusal() {
  local name=$1 says=$2
  shift 2
  rm -f out.png
  "$py" "$tools/plot_fit.py" "$@" 2>err >/dev/null
  local status=$?
  [ "$status" -eq 2 ] || fail "$name: exit status $status, not 2"
  [ "$(wc -l <err)" -eq 1 ] || fail "$name: not one line: $(cat err)"
  grep -qF -- "$says" err || fail "$name: no \"$says\" in: $(cat err)"
  [ ! -e out.png ] || fail "$name: a picture was written"
  ls -A | grep -q '^\.plot_fit' && fail "$name: a temporary file was left"
}

case $mode in
plot-refusals)
  sed '10s/^[^ ]*/x1/' setup.dat >bad_number.dat
  head -n 200 setup.dat >short.dat
  sed '1s/signal_density/signal/' events.tsv >bad_header.tsv
  head -n 100 events.tsv >few_rows.tsv
  sed '5s/\t/ /' events.tsv >bad_row.tsv
  sed '3s/\t[^\t]*$/\tabc/' events.tsv >bad_cell.tsv
  head -n 2 scan.tsv >short_scan.tsv
  refusal "missing setup file" "nothere.dat: cannot read" nothere.dat events.tsv -o out.png
  refusal "missing events file" "none.tsv: cannot read" setup.dat none.tsv -o out.png
  refusal "word in the reference rows" 'bad_number.dat:10: the reference rows: expected a number, found "x1"' bad_number.dat events.tsv -o out.png
  refusal "setup file ends early" "short.dat: the file ends in the reference rows" short.dat events.tsv -o out.png
  refusal "not an events table" "bad_header.tsv:1: expected the header" setup.dat bad_header.tsv -o out.png
  refusal "events of another setup file" "99 event rows, but the setup file has 150 data rows" setup.dat few_rows.tsv -o out.png
  refusal "row with a field too few" "bad_row.tsv:5: expected 4 tab-separated numbers, found 3" setup.dat bad_row.tsv -o out.png
  refusal "word in the events table" 'bad_cell.tsv:3: expected a number, found "abc"' setup.dat bad_cell.tsv -o out.png
  refusal "scan of one row" "short_scan.tsv: expected at least 2 rows" setup.dat events.tsv --scan short_scan.tsv -o out.png
  refusal "events table given as the scan" "events.tsv:1: expected the header" setup.dat events.tsv --scan events.tsv -o out.png
  refusal "picture in a missing folder" "missing/out.png: cannot write" setup.dat events.tsv -o missing/out.png
  ;;
plot-renders)
  "$py" -c "import numpy, matplotlib" 2>/dev/null || { echo "numpy or matplotlib missing for $py: skipped"; exit 77; }
  for how in "--scan scan.tsv" ""; do
    rm -f out.png
    # shellcheck disable=SC2086
    "$py" "$tools/plot_fit.py" setup.dat events.tsv $how -o out.png 2>err || fail "plot ${how:-without a scan}: $(cat err)"
    [ ! -s err ] || fail "plot ${how:-without a scan} said: $(cat err)"
    [ "$(head -c 4 out.png | od -An -c | tr -d ' ')" = '211PNG' ] || fail "plot ${how:-without a scan}: not a PNG"
    ls -A | grep -q '^\.plot_fit' && fail "plot ${how:-without a scan}: a temporary file was left"
  done
  ;;
toys)
  args=(--d 2 --toys 4 --nref 300 --m 120 --signal 20 0 --jobs 2)
  "$py" "$tools/toys.py" "$yieldfit" "${args[@]}" >first 2>err || fail "toys.py: $(cat err)"
  "$py" "$tools/toys.py" "$yieldfit" "${args[@]}" >second 2>&1 || fail "toys.py again"
  [ "$(grep -c '^ 2 ' first)" -eq 2 ] || fail "toys.py: not one row per signal count: $(cat first)"
  cmp -s first second || fail "toys.py: another run gave other figures"
  ;;
*)
  echo "unknown mode $mode"
  exit 1
  ;;
esac
[ "$failures" -eq 0 ] && echo "all checks of $mode hold"
[ "$failures" -eq 0 ]
