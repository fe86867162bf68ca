#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Time and peak memory of quillery-cli importing each hostile file of bench/make-hostile.py,
# one file per fresh catalogue. Peak memory is the largest process of the run (the PDF page
# helper included), as /usr/bin/time -v reports it.
#   bench/hostile.sh CLI [FILES_DIR]     (TIMEOUT=60 seconds per file to change)
set -uo pipefail
CLI=${1:?usage: bench/hostile.sh CLI [FILES_DIR]}
DIR=${2:-/tmp/quillery-hostile}
TIMEOUT=${TIMEOUT:-60}
[ -d "$DIR" ] || python3 "$(dirname "$0")/make-hostile.py" "$DIR"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
printf '%-22s %10s %12s %s\n' file seconds "peak MiB" "exit"
for f in "$DIR"/*; do
  rm -f "$WORK"/c.db*
  /usr/bin/time -v -o "$WORK/time.txt" timeout -s KILL "$TIMEOUT" "$CLI" --db "$WORK/c.db" import "$f" \
    >/dev/null 2>&1
  status=$?
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$WORK/time.txt")
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
  note=$status; [ "$status" -eq 137 ] && note="killed after ${TIMEOUT}s"
  printf '%-22s %10s %12s %s\n' "$(basename "$f")" "$secs" "$((kib / 1024))" "$note"
done
