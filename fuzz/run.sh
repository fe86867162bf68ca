#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the fuzz programs of BUILD_DIR for SECONDS each, FUZZ_JOBS at a time (default 1).
# Seeds come from ../shared/corpus (small files, and the images and XML inside the archives)
# plus a few generated images; each program keeps what it learns in BUILD_DIR/fuzz-corpus/NAME
# and writes what it finds to BUILD_DIR/fuzz-findings/NAME/. Exit status 1 when anything was found.
#
#   fuzz/run.sh BUILD_DIR SECONDS [NAME...]     (names without the fuzz_ prefix; default: all)
#
# SECONDS 0 runs each program once over its seeds and what it kept, without mutating: the same
# inputs every time, so its outcome does not depend on luck (CI's check).
set -euo pipefail
BUILD="$1"
SECONDS_EACH="$2"
shift 2
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${FUZZ_JOBS:-1}"
CORPUS=""
for d in "$ROOT/../shared/corpus" "$ROOT/../../shared/corpus"; do
  [ -d "$d" ] && { CORPUS="$(cd "$d" && pwd)"; break; }
done

NAMES=("$@")
if [ ${#NAMES[@]} -eq 0 ]; then
  for p in "$BUILD"/fuzz/fuzz_*; do
    # CMake keeps a fuzz_NAME_autogen folder beside each program: only files are programs.
    [ -f "$p" ] && [ -x "$p" ] && NAMES+=("$(basename "$p" | sed 's/^fuzz_//')")
  done
fi

SEEDS="$BUILD/fuzz-seeds"
if [ ! -d "$SEEDS" ]; then
  python3 - "$CORPUS" "$SEEDS" <<'PY'
import base64, glob, os, struct, sys, zipfile, zlib
corpus, seeds = sys.argv[1], sys.argv[2]
def put(target, name, data):
    os.makedirs(os.path.join(seeds, target), exist_ok=True)
    with open(os.path.join(seeds, target, name.replace("/", "_")), "wb") as f:
        f.write(data)
def png(w, h, color_type, channels):
    raw = b"".join(b"\0" + bytes((x * 7 + y * 3 + c * 50) & 255 for x in range(w) for c in range(channels)) for y in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, color_type, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
def bmp(w, h):
    row = bytes((x * 9 + c * 80) & 255 for x in range(w) for c in range(3))
    row += b"\0" * ((4 - len(row) % 4) % 4)
    pixels = row * h
    return (b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels)
def tiff(w, h):
    pixels = bytes((i * 5) & 255 for i in range(w * h * 3))
    entries = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 3, 8 + len(pixels) + 8 + 0), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, 8), (277, 3, 1, 3), (278, 3, 1, h), (279, 4, 1, len(pixels))]
    bps_at = 8 + len(pixels)
    ifd_at = bps_at + 6
    entries[2] = (258, 3, 3, bps_at)
    out = b"II*\0" + struct.pack("<I", ifd_at) + pixels + struct.pack("<HHH", 8, 8, 8)
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        out += struct.pack("<HHI", tag, typ, count) + (struct.pack("<HH", value, 0) if typ == 3 and count == 1 else struct.pack("<I", value))
    return out + b"\0\0\0\0"
for name, data in [("rgb.png", png(20, 12, 2, 3)), ("rgba.png", png(9, 200, 6, 4)),
                   ("gray.png", png(300, 2, 0, 1)), ("rgb.bmp", bmp(10, 7)), ("rgb.tif", tiff(6, 5))]:
    put("thumbnail", name, data)
    put("decode_thumbnail", name + ".b64", base64.b64encode(data))
    if name.endswith(".png"):
        put("png_paths", name, data)
targets = {"epub": ["epub"], "comic": ["cbz"], "kindle": ["mobi", "azw3"], "pdf": ["pdf"]}
for target, folders in targets.items():
    for folder in folders:
        for f in sorted(glob.glob(os.path.join(corpus, folder, "*"))):
            if os.path.getsize(f) <= 160 * 1024:
                put(target, os.path.basename(f), open(f, "rb").read())
for f in sorted(glob.glob(os.path.join(corpus, "comicinfo", "*"))):
    put("xml", os.path.basename(f), open(f, "rb").read())
for f in sorted(glob.glob(os.path.join(corpus, "*", "*"))):
    try:
        z = zipfile.ZipFile(f)
    except Exception:
        continue
    for i in z.infolist():
        n = i.filename.lower()
        tag = os.path.basename(f) + "-" + i.filename
        if n.endswith((".jpg", ".jpeg", ".png", ".gif")) and 0 < i.file_size < 20000:
            data = z.read(i)
            put("thumbnail", tag, data)
            if data.startswith(b"\x89PNG"):
                put("png_paths", tag, data)
        elif n.endswith((".opf", ".xml")) and 0 < i.file_size < 60000:
            data = z.read(i)
            put("xml", tag, data)
            put("description", tag, data)
PY
fi

status=0
run_one() {
  local name="$1" prog="$BUILD/fuzz/fuzz_$1"
  [ -f "$prog" ] && [ -x "$prog" ] || { echo "run.sh: no $prog" >&2; return 1; }
  local work="$BUILD/fuzz-corpus/$name" found="$BUILD/fuzz-findings/$name"
  mkdir -p "$work" "$found" "$SEEDS/$name"
  local maxlen=262144
  case "$name" in description|xml|decode_thumbnail) maxlen=65536 ;; esac
  local start=$(date +%s)
  # Readers and decoders print their complaints about bad input on stderr; libFuzzer's own
  # report and any sanitizer report still reach the log.
  local rc=0 budget="-max_total_time=$SECONDS_EACH"
  [ "$SECONDS_EACH" = 0 ] && budget="-runs=0"
  LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" QT_QPA_PLATFORM=offscreen \
  "$prog" "$budget" -timeout=20 -rss_limit_mb=2560 -max_len="$maxlen" \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$found/" \
    "$work" "$SEEDS/$name" > "$BUILD/fuzz-findings/$name.log" 2>&1 || rc=$?
  echo "fuzz_$name: exit $rc after $(( $(date +%s) - start )) s;" \
       "$(grep -E '^stat::number_of_executed_units' "$BUILD/fuzz-findings/$name.log" | awk '{print $2}') runs," \
       "$(ls "$found" | wc -l) finding(s) (log: $BUILD/fuzz-findings/$name.log)"
  return $rc
}
pids=()
for name in "${NAMES[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$JOBS" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
