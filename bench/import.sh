#!/usr/bin/env bash
# Whole-process import: quillery-cli import of a synthetic library into an empty catalogue.
# Reports books per second and peak resident memory, the median of RUNS runs, for the whole
# mix and for its PDF and CBZ books alone; the mix is also run on its first quarter to show
# whether memory grows with the number of books. CPU seconds (user + system) are given too, as
# wall time on a shared machine depends on what else runs.
#
#   bench/import.sh [BUILD_DIR]      (default build-release; BOOKS=1000 RUNS=5 to change)
set -euo pipefail
BUILD="${1:-build-release}"
BOOKS="${BOOKS:-1000}"
RUNS="${RUNS:-5}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CLI="$ROOT/$BUILD/cli/quillery-cli"
[ -x "$CLI" ] || { echo "import.sh: no $CLI (build $BUILD first)" >&2; exit 1; }
MAKE_LIBRARY=""
for d in "$ROOT/../shared/tools" "$ROOT/../../shared/tools"; do
  [ -x "$d/make-library" ] && { MAKE_LIBRARY="$d/make-library"; break; }
done
[ -n "$MAKE_LIBRARY" ] || { echo "import.sh: make-library not found" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillery-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
"$MAKE_LIBRARY" "$WORK/library" "$BOOKS" >&2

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

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)," \
     "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
printf "%-12s %6s %9s %9s %9s %13s\n" set books seconds books/s "CPU s" "peak RSS MiB"
for set in mix mix-quarter pdf cbz; do
  list="$WORK/$set.list"
  n=$(wc -l < "$list")
  [ "$n" -gt 0 ] || continue
  results=()
  for ((run = 1; run <= RUNS; run++)); do
    rm -f "$WORK/run.db" "$WORK/run.db-wal" "$WORK/run.db-shm"
    start=$(date +%s%N)
    /usr/bin/time -f "%M %U %S" -o "$WORK/time.txt" "$CLI" --db "$WORK/run.db" import - < "$list" 2>/dev/null || true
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
