# SPDX-License-Identifier: GPL-3.0-or-later
"""Imports every book of the corpus into the journeys' catalogue with quillery-cli."""
import os
import subprocess
import sys

catalogue = os.environ["JOURNEY_CATALOGUE"]
corpus = os.environ["JOURNEY_CORPUS"]
if not os.path.isdir(corpus):
    # The journeys that need this catalogue skip too; the others still run.
    print(f"skipped: needs the corpus of real book files, absent at {corpus}")
    sys.exit(77)
books = []
for root, _, files in os.walk(corpus):
    for name in files:
        if name.lower().rsplit(".", 1)[-1] in ("epub", "mobi", "azw3", "pdf", "cbz"):
            books.append(os.path.join(root, name))
books.sort()
if not books:
    sys.exit(f"no books under {corpus}")
for suffix in ("", "-wal", "-shm"):
    if os.path.exists(catalogue + suffix):
        os.remove(catalogue + suffix)
r = subprocess.run([os.environ["QUILLERY_CLI"], "--db", catalogue, "import", *books],
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
if r.returncode != 0:
    sys.exit(f"import failed ({r.returncode}): {r.stderr[-2000:]}")
# The copies the journeys take must hold every row in the main file.
subprocess.run(["sqlite3", catalogue, "PRAGMA wal_checkpoint(TRUNCATE);"], check=True,
               stdout=subprocess.DEVNULL)
print(f"{len(books)} files imported into {catalogue}")
