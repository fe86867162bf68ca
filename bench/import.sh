#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole-process import: quillery-cli import of a synthetic library into an empty catalogue.
# Reports books per second and peak resident memory, the median of RUNS runs, for the whole
# mix and for its PDF and CBZ books alone; the mix is also run on its first quarter to show
# whether memory grows with the number of books. CPU seconds (user + system) are given too, as
# wall time on a shared machine depends on what else runs.
#
# The mix is then imported again, alternating the read-ahead pool (one thread per core) with
# the worker alone (QUILLERY_READ_THREADS=0: no pool, every file in turn) run by run, so that the ratio comes from the
# same minutes of a shared machine. When `calibredb` is installed, the peer adds the same mix
# to an empty library of its own, alternating with Quillery too (PEER=0 skips it).
#
#   bench/import.sh [BUILD_DIR]      (default build-release; BOOKS=1000 RUNS=5 to change;
#                                     SETS="mix pdf" to choose the sets of the first part)
set -euo pipefail
source "$(dirname "$0")/whole_process.bash"

# One list of absolute paths per set, in library order.
python3 - "$WORK" <<'EOF'
import json, os, sys
work = sys.argv[1]
lib = json.load(open(os.path.join(work, "library", "library.json"), encoding="utf-8"))
books = lib["books"]
sets = {"mix": books, "mix-quarter": books[:len(books) // 4],
        "pdf": [b for b in books if b["format"] == "pdf"],
        "cbz": [b for b in books if b["format"] == "cbz"]}
for name, chosen in sets.items():
    with open(os.path.join(work, name + ".list"), "w", encoding="utf-8") as f:
        f.write("".join(os.path.join(work, "library", b["file"]) + "\n" for b in chosen))
EOF

machine_line
printf "%-12s %6s %9s %9s %9s %13s\n" set books seconds books/s "CPU s" "peak RSS MiB"
for set in ${SETS-mix mix-quarter pdf cbz}; do
  list="$WORK/$set.list"
  n=$(wc -l < "$list")
  [ "$n" -gt 0 ] || continue
  results=()
  for ((run = 1; run <= RUNS; run++)); do
    rm -f "$WORK/run.db" "$WORK/run.db-wal" "$WORK/run.db-shm"
    start=$(date +%s%N)
    /usr/bin/time -f "%M %U %S" -o "$WORK/time.txt" "$CLI" --db "$WORK/run.db" import - < "$list" 2>/dev/null || true  # books the index refuses give a non-zero status
    end=$(date +%s%N)
    rows=$("$CLI" --db "$WORK/run.db" info | awk '/^Books:/ {print $2}')
    [ "$rows" -eq "$n" ] || echo "import.sh: $set run $run stored $rows of $n books" >&2
    results+=("$(( (end - start) / 1000000 )) $(tail -1 "$WORK/time.txt")")
  done
  printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
runs = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
ms = statistics.median(r[0] for r in runs)
kb = statistics.median(r[1] for r in runs)
cpu = statistics.median(r[2] + r[3] for r in runs)
n = int(sys.argv[2])
print("%-12s %6d %9.2f %9.1f %9.2f %13.1f   (books/s by run: %s)" % (sys.argv[1], n, ms / 1000,
      n / (ms / 1000), cpu, kb / 1024, ", ".join("%.0f" % (n / (r[0] / 1000)) for r in runs)))
' "$set" "$n"
done

# Same-run comparison on the mix: pool against one reader thread, and the peer when present.
list="$WORK/mix.list"
n=$(wc -l < "$list")
PEER_CMD=""
if [ "${PEER:-1}" != 0 ] && command -v calibredb >/dev/null 2>&1; then PEER_CMD=calibredb; fi
one_run() {  # label -> "ms cpu_s"
  local label=$1 start end
  rm -rf "$WORK/run.db" "$WORK/run.db-wal" "$WORK/run.db-shm" "$WORK/peer"
  start=$(date +%s%N)
  case $label in
    pool) /usr/bin/time -f "%U %S" -o "$WORK/time.txt" "$CLI" --db "$WORK/run.db" import - < "$list" 2>/dev/null || true ;;
    single) QUILLERY_READ_THREADS=0 /usr/bin/time -f "%U %S" -o "$WORK/time.txt" "$CLI" --db "$WORK/run.db" import - < "$list" 2>/dev/null || true ;;
    peer) mkdir -p "$WORK/peer"
          tr '\n' '\0' < "$list" | /usr/bin/time -f "%U %S" -o "$WORK/time.txt" xargs -0 \
            "$PEER_CMD" add --library-path "$WORK/peer" >/dev/null 2>&1 || true ;;
  esac
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(tail -1 "$WORK/time.txt" | awk '{print $1 + $2}')"
}
labels="pool single"
[ -n "$PEER_CMD" ] && labels="$labels peer"
[ -n "$PEER_CMD" ] || echo "(no calibredb on PATH: peer comparison skipped)"
load_average before
declare -A times
for ((run = 1; run <= RUNS; run++)); do
  for label in $labels; do times[$label]+="$(one_run "$label");"; done
done
load_average after
for label in $labels; do
  summarise_runs "${times[$label]}" "$label" "$n" '"%-7s %5d books  median %7.2f s  %7.1f books/s  CPU %6.2f s  (books/s by run: %s)" % (
    label, n, ms / 1000, n / (ms / 1000), cpu, ", ".join("%.0f" % (n / (r[0] / 1000)) for r in runs))'
done
