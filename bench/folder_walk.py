#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Time from `quillery-cli import DIR` to its first imported book, for a folder of 100,000
one-byte "books" in 100 subfolders: how long the walk keeps the import from starting.

Usage: bench/folder_walk.py PATH-TO-quillery-cli [RUNS]
"""
import os
import signal
import subprocess
import sys
import tempfile
import time


def main():
    cli = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "library")
        for d in range(100):
            folder = os.path.join(tree, f"shelf{d:03}", "sub")
            os.makedirs(folder)
            for f in range(1000):
                name = f"book{f:04}.EPUB" if f % 2 else f"book{f:04}.pdf"
                with open(os.path.join(folder, name), "w") as out:
                    out.write("x")
        env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=tmp, XDG_CONFIG_HOME=tmp)
        walked, first = [], []
        for _ in range(runs):
            db = os.path.join(tmp, "catalogue.db")
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(db + suffix):
                    os.remove(db + suffix)
            start = time.monotonic()
            p = subprocess.Popen([cli, "--db", db, "import", tree], stderr=subprocess.PIPE,
                                 env=env, text=True)
            p.stderr.readline()  # Processing 100000 file(s)...
            walked.append(time.monotonic() - start)
            p.stderr.readline()  # Imported 1 of 100000 Books
            first.append(time.monotonic() - start)
            p.send_signal(signal.SIGKILL)
            p.wait()
        med = lambda xs: sorted(xs)[len(xs) // 2]
        print(f"walk and count: median {med(walked):.3f} s ({min(walked):.3f} to {max(walked):.3f})")
        print(f"first book imported: median {med(first):.3f} s ({min(first):.3f} to {max(first):.3f})")


if __name__ == "__main__":
    main()
