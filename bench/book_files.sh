#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What recording each book's file costs the import. quillery-cli import of the make-library mix
# into an empty catalogue, this build alternating run by run with a quillery-cli built from
# before the records (BASE_CLI), so that the ratio comes from the same minutes of a shared
# machine: CPU seconds (user + system) and wall time, medians of RUNS runs. Then the same mix
# imported again into the filled catalogue (a rescan): this build passes over every file it
# recorded unchanged, the older one reads each file to find its book held. Last, the hashing
# alone: bench_book_files hashing every file of the same mix (BM_IdentifyMix), CPU per pass.
#
# Without BASE_CLI only this build is measured. One way to build the older program:
#   git archive BASE_COMMIT | tar -x -C /tmp/quillery-base
#   cmake -S /tmp/quillery-base -B /tmp/quillery-base/build -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build /tmp/quillery-base/build --target quillery-cli quillery-pdf-page
#
#   BASE_CLI=... bench/book_files.sh [BUILD_DIR]   (default build-release; BOOKS=1000 RUNS=5;
#                                                   CORES=0,1 pins both programs to those cores)
set -euo pipefail
source "$(dirname "$0")/whole_process.bash"
PIN=()
[ -n "${CORES:-}" ] && PIN=(taskset -c "$CORES")

find "$WORK/library" -type f ! -name library.json | sort > "$WORK/mix.list"
n=$(wc -l < "$WORK/mix.list")
cat "$WORK/library"/*/* > /dev/null 2>&1 || true  # into the page cache before the first run

machine_line "${CORES:+, pinned to cores $CORES}"
load_average before

one_run() {  # program db -> "ms cpu_s"
  local start end
  start=$(date +%s%N)
  "${PIN[@]}" /usr/bin/time -f "%U %S" -o "$WORK/time.txt" "$1" --db "$2" import - \
    < "$WORK/mix.list" 2>/dev/null || true  # books the index refuses give a non-zero status
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(tail -1 "$WORK/time.txt" | awk '{print $1 + $2}')"
}

labels="records"
[ -n "${BASE_CLI:-}" ] && labels="before records"
declare -A first again
for ((run = 1; run <= RUNS; run++)); do
  for label in $labels; do
    program="$CLI"
    [ "$label" = before ] && program="$BASE_CLI"
    db="$WORK/$label.db"
    rm -f "$db" "$db-wal" "$db-shm"
    first[$label]+="$(one_run "$program" "$db");"
    again[$label]+="$(one_run "$program" "$db");"
  done
done
load_average after
report() {  # label kind runs
  summarise_runs "$3" "$(printf '%-8s %-12s' "$1" "$2")" "$n" '"%s %5d books  median wall %6.2f s  CPU %6.2f s, least %6.2f s  (CPU by run: %s)" % (
    label, n, ms / 1000, cpu, min(r[1] for r in runs), ", ".join("%.2f" % r[1] for r in runs))'
}
for label in $labels; do
  report "$label" "first import" "${first[$label]}"
  report "$label" "again" "${again[$label]}"
done
# The hashing alone: every file of the same mix hashed as the import hashes it.
BENCH="$ROOT/$BUILD/bench/bench_book_files"
if [ -x "$BENCH" ]; then
  QUILLERY_BENCH_MIX="$WORK/library" "${PIN[@]}" "$BENCH" --benchmark_filter=IdentifyMix \
    --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true 2>/dev/null |
    grep -E '_(median|cv) '
fi
