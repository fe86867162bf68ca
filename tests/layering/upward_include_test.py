# SPDX-License-Identifier: GPL-3.0-or-later
"""The layering check on a small generated tree: clean, then with one forbidden include each way
(a core library reaching up into the Qt half, and a sibling the table does not name)."""
import os
import shutil
import subprocess
import sys
import tempfile

check, doc = sys.argv[1], sys.argv[2]


def run(tree):
    r = subprocess.run([sys.executable, "-B", check, tree], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def write(tree, path, text):
    full = os.path.join(tree, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


failures = []
with tempfile.TemporaryDirectory() as tree:
    os.makedirs(os.path.join(tree, "docs"))
    shutil.copy(doc, os.path.join(tree, "docs", "architecture.md"))
    write(tree, "catalog/statement.h", '#pragma once\n#include "text/utf8.h"\n')
    write(tree, "browse/ui/browse_ui.cpp", '#include "browse/paging.h"\n#include "catalog/statement.h"\n')
    write(tree, "browse/paging.h", '#pragma once\n#include "catalog/statement.h"\n')
    code, out = run(tree)
    if code != 0:
        failures.append(f"a tree that follows the table was refused ({code}):\n{out}")

    cases = [
        ("catalog/search_index.cpp", '#include "browse/ui/browse_state.h"\n',
         "catalog/search_index.cpp:2: quillery_catalog includes browse/ui/browse_state.h of quillery_browse_ui"),
        ("edit/save_edits.cpp", '#include "browse/view_queries.h"\n',
         "edit/save_edits.cpp:2: quillery_edit includes browse/view_queries.h of quillery_browse"),
    ]
    for path, include, expected in cases:
        write(tree, path, '#include "catalog/statement.h"\n' + include)
        code, out = run(tree)
        if code != 1 or expected not in out:
            failures.append(f"{path} with {include.strip()}: status {code}, output:\n{out}")
        os.remove(os.path.join(tree, path))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
