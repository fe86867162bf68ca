# SPDX-License-Identifier: GPL-3.0-or-later
"""The link check on small generated archives laid out as the build lays them out: clean, then
with one forbidden call each way (the grid calling into the app, and a core library calling
one above it)."""
import os
import subprocess
import sys
import tempfile

check, doc, cxx, ar, nm = sys.argv[1:6]


def archive(build, folder, library, source):
    """lib<library>.a in build/folder, from one C++ source."""
    out = os.path.join(build, folder)
    os.makedirs(out, exist_ok=True)
    src = os.path.join(out, library + ".cpp")
    obj = os.path.join(out, library + ".o")
    lib = os.path.join(out, f"lib{library}.a")
    with open(src, "w") as f:
        f.write(source)
    subprocess.run([cxx, "-c", "-o", obj, src], check=True)
    if os.path.exists(lib):
        os.remove(lib)
    subprocess.run([ar, "rcs", lib, obj], check=True)


def run(build):
    r = subprocess.run([sys.executable, "-B", check, "--nm", nm, build, doc],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def defines(name):
    return "namespace quillery { int %s() { return 1; } }\n" % name


def calls(*names):
    decls = "".join("int %s();\n" % n for n in names)
    body = " + ".join("%s()" % n for n in names)
    return "namespace quillery {\n%sint Caller() { return %s; }\n}\n" % (decls, body)


failures = []
with tempfile.TemporaryDirectory() as build:
    archive(build, "toolkit", "quillery_toolkit", defines("ToolkitThing"))
    archive(build, "app", "quillery_app", defines("AppThing"))
    archive(build, "browse", "quillery_browse", defines("BrowseThing"))
    archive(build, "text", "quillery_text", defines("TextThing"))
    archive(build, "browse/ui", "quillery_browse_ui", calls("ToolkitThing", "BrowseThing"))
    archive(build, "catalog", "quillery_catalog", calls("TextThing"))
    code, out = run(build)
    if code != 0:
        failures.append(f"archives that follow the table were refused ({code}):\n{out}")

    cases = [
        ("browse/ui", "quillery_browse_ui", calls("ToolkitThing", "AppThing"),
         "quillery_browse_ui calls quillery::AppThing() of quillery_app"),
        ("catalog", "quillery_catalog", calls("TextThing", "BrowseThing"),
         "quillery_catalog calls quillery::BrowseThing() of quillery_browse"),
    ]
    for folder, library, source, expected in cases:
        archive(build, folder, library, source)
        code, out = run(build)
        if code != 1 or expected not in out:
            failures.append(f"{library} with an upward call: status {code}, output:\n{out}")
    # Back as they were: clean again.
    archive(build, "browse/ui", "quillery_browse_ui", calls("ToolkitThing"))
    archive(build, "catalog", "quillery_catalog", calls("TextThing"))
    code, out = run(build)
    if code != 0:
        failures.append(f"the mended archives were refused ({code}):\n{out}")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
