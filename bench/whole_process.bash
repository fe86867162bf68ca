# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the whole-process benchmarks (bench/import.sh, bench/book_files.sh) with their own
# arguments: the build's quillery-cli, a library of BOOKS books made by make-library in a
# temporary folder (removed on exit), and the lines that say where the figures come from.
# Sets BUILD, BOOKS, RUNS, ROOT, CLI and WORK. Not run by itself (bench/run-all runs *.sh).
BENCH_NAME="$(basename "$0")"
BUILD="${1:-build-release}"
BOOKS="${BOOKS:-1000}"
RUNS="${RUNS:-5}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CLI="$ROOT/$BUILD/cli/quillery-cli"
[ -x "$CLI" ] || { echo "$BENCH_NAME: no $CLI (build $BUILD first)" >&2; exit 1; }
MAKE_LIBRARY=""
for d in "$ROOT/../shared/tools" "$ROOT/../../shared/tools"; do
  [ -x "$d/make-library" ] && { MAKE_LIBRARY="$d/make-library"; break; }
done
[ -n "$MAKE_LIBRARY" ] || { echo "$BENCH_NAME: make-library not found" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillery-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
"$MAKE_LIBRARY" "$WORK/library" "$BOOKS" >&2

# The machine's cores, memory and processor, then any note of the run's own ("pinned to ...").
machine_line() {
  echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)," \
       "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')${1:-}"
}

load_average() {  # before|after
  echo "load average $1: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Summarises runs given as "ms cpu_s;ms cpu_s;..." in one line: `summarise_runs RUNS LABEL N
# LINE`, where LINE is a Python expression over label, n (books), runs (the (ms, cpu_s) pairs),
# ms and cpu (their medians).
summarise_runs() {
  printf '%s\n' "$1" | python3 -c '
import statistics, sys
runs = [tuple(map(float, r.split())) for r in sys.stdin.read().strip().strip(";").split(";") if r]
label, n = sys.argv[1], int(sys.argv[2])
ms = statistics.median(r[0] for r in runs)
cpu = statistics.median(r[1] for r in runs)
print(eval(sys.argv[3]))
' "$2" "$3" "$4"
}
