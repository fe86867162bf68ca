#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The main thread's worst stall while a user works in the real app, on a large catalogue.

Runs the real quillery under a virtual X server (the journeys' driver, tests/journeys/journey.py)
on a copy of a catalogue (cp --reflink=auto; deleted at the end), and drives it: typing search
texts a key at a time, paging, sorting, the type filter, the editor (cancelled, and saved), the
analytics window, and the analytics window opened over a running import.
The app's journey probe notes every turn of its event loop that came over 15 ms late (a timer
due every 10 ms); for each operation this prints the worst such stall between its start and a
moment after it ended, and for each text the time from its last key to its list on the grid.

    taskset -c 0,1 bench/stalls.py --catalogue $TMPDIR/quillery-bench-scale/catalogue-100000.db \
        --quillery build-release/app/quillery [--ops type,page,sort,filter,editor,analytics,save,import] \
        [--texts "yu,zz,qx,o',secret g"] [--json out.json]

An operation is a function of the App (see OPERATIONS at the end); adding one is adding an entry
there. A benchmark, not a test: nothing here passes or fails.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "journeys"))

import journey  # noqa: E402


class Runner:
    """What journey.App expects of its test: failures raise, clean-ups run at the end."""

    def __init__(self):
        self.cleanups = []

    def fail(self, message):
        raise RuntimeError(message)

    def skipTest(self, message):
        raise RuntimeError(message)

    def addCleanup(self, f, *args):
        self.cleanups.append((f, args))

    def close(self):
        for f, args in reversed(self.cleanups):
            f(*args)


def now_ms():
    return int(time.time() * 1000)


VERBOSE = False


def stalls_between(app, start, end):
    s = app.state().get("stall", {})
    found = [e for e in s.get("recent", []) if start <= e["at"] <= end]
    if VERBOSE:
        for e in found:
            if e["ms"] >= 50:
                mono = e["at"] / 1000 - (time.time() - time.monotonic())
                print(f"  stall {e['ms']} ms ending at {e['at'] / 1000:.3f} (monotonic {mono:.3f}) "
                      f"({e['at'] - start} ms after the start)", file=sys.stderr)
    return max([e["ms"] for e in found] or [0])


def settle(app, quiet_ms=300):
    """Waits until the window has answered for quiet_ms in a row (no stall noted meanwhile)."""
    deadline = time.monotonic() + journey.TIMEOUT
    while time.monotonic() < deadline:
        mark = now_ms()
        time.sleep(quiet_ms / 1000)
        recent = app.state().get("stall", {}).get("recent", [])
        if not any(e["at"] >= mark for e in recent):
            return
    raise RuntimeError("the window never settled\n" + app.describe())


def main_state(app):
    return app.state().get("main", {})


def wait_listed_after(app, t0, what):
    return app.wait(what, lambda s: s.get("main") if s.get("main", {}).get("listedAt", 0) >= t0
                    and not s["main"].get("searching") else None)


def wait_covers(app, t0, what):
    """Waits until every cell of the page shows its own cover; the ms from t0."""
    app.wait(what, lambda s: s.get("main") if s.get("main", {}).get("cells") and all(
        c["drawn"] for c in s["main"]["cells"]) else None)
    return now_ms() - t0


# ---- operations: each returns a list of (name, stall ms, extra) rows

def op_type(app, args):
    rows = []
    for text in args.texts:
        app.activate_main()
        # Back to the whole catalogue first: select the field's text and remove it.
        app.key("ctrl+a", "BackSpace")
        app.wait("an empty search field", lambda s: s.get("main") if s.get("main", {}).get(
            "search") == "" and not s["main"].get("searching") else None)
        settle(app)
        t0 = now_ms()
        for n, ch in enumerate(text):
            if n:
                time.sleep(0.12)  # a quick typist's pace between keys
            app.xdo("type", "--clearmodifiers", "--delay", "0", ch)
        last_key = now_ms()
        main = app.wait(f"the list for «{text}»", lambda s: s.get("main") if s.get(
            "main", {}).get("search") == text and not s["main"].get("searching") and s[
            "main"].get("listedAt", 0) >= t0 else None)
        settle(app)
        listed = main["listedAt"]
        rows.append((f"type «{text}»", stalls_between(app, t0, now_ms()),
                     {"grid_after_last_key_ms": max(0, listed - last_key),
                      "found": main.get("shownCount")}))
    app.key("ctrl+a", "BackSpace")
    app.wait("an empty search field", lambda s: s.get("main") if s.get("main", {}).get(
        "search") == "" and not s["main"].get("searching") else None)
    settle(app)
    return rows


def op_page(app, args):
    app.activate_main()
    settle(app)
    t0 = now_ms()
    covers = 0
    for key in ["Next"] * 5 + ["End", "Home"]:
        before = main_state(app).get("pager", {}).get("value")
        t1 = now_ms()
        app.key(key)
        app.wait(f"the page after {key}", lambda s: s.get("main") if s.get("main", {}).get(
            "pager", {}).get("value") != before else None)
        covers = max(covers, wait_covers(app, t1, f"the covers after {key}"))
    settle(app)
    return [("page moves (5 x Page Down, End, Home)", stalls_between(app, t0, now_ms()),
             {"covers_ms": covers})]


def click_push_button(app, text):
    main = app.main_window()
    for b in main.get("pushButtons", []):
        if b["text"] == text:
            app.click(main["wid"], b["x"], b["y"])
            return
    raise RuntimeError(f"no button «{text}»")


def op_sort(app, args):
    rows = []
    for order in ["Author", "Publisher", "Title"]:
        app.activate_main()
        settle(app)
        t0 = now_ms()
        click_push_button(app, "Sort by...")
        popup = app.wait("the Sort menu", lambda s: next(
            (w for w in app.windows(s, cls="QMenu") if any(
                a["text"] == order for a in w.get("actions", []))), None))
        item = next(a for a in popup["actions"] if a["text"] == order)
        app.click(popup["wid"], item["x"], item["y"])
        wait_listed_after(app, t0, f"the list sorted by {order}")
        covers = wait_covers(app, t0, f"the covers sorted by {order}")
        settle(app)
        rows.append((f"sort by {order}", stalls_between(app, t0, now_ms()),
                     {"covers_ms": covers}))
    return rows


def op_filter(app, args):
    rows = []
    for segment in ["PDF", "All"]:
        app.activate_main()
        settle(app)
        t0 = now_ms()
        click_push_button(app, segment)
        wait_listed_after(app, t0, f"the {segment} list")
        covers = wait_covers(app, t0, f"the covers of the {segment} list")
        settle(app)
        rows.append((f"type filter {segment}", stalls_between(app, t0, now_ms()),
                     {"covers_ms": covers}))
    return rows


def open_and_close(app, what, opening, closing, opened_name, closed_name, after_close=None,
                   **window):
    """Stalls while a window opens (`opening()`, until it is shown) and closes (`closing(window)`,
    until it is gone and `after_close(t)` has returned), the main window active before."""
    app.activate_main()
    settle(app)
    t0 = now_ms()
    opening()
    shown = app.wait_window(what, **window)
    settle(app)
    opened = stalls_between(app, t0, now_ms())
    t1 = now_ms()
    closing(shown)
    app.wait_gone(what, **window)
    if after_close:
        after_close(t1)
    settle(app)
    return [(opened_name, opened, {}), (closed_name, stalls_between(app, t1, now_ms()), {})]


def op_editor(app, args):
    return open_and_close(
        app, "the editor", lambda: app.click_cell(main_state(app), 0),
        lambda editor: app.click_button(editor, "Cancel"),
        "open the editor", "close the editor (Cancel, window rebuilt)",
        after_close=lambda t: wait_listed_after(app, t, "the grid after the editor"),
        cls="quillery::MetadataEditor")


def op_analytics(app, args):
    return open_and_close(
        app, "the analytics window", lambda: app.key("ctrl+i"),
        lambda window: app.click_button(window, "Close"),
        "open the analytics window", "close the analytics window", title="Quillery Analytics")


def op_save(app, args):
    """The editor opened on the first cover, its title changed to one that sorts first and saved: the save and the
    window built again from the catalogue as it now stands."""
    app.activate_main()
    settle(app)
    t0 = now_ms()
    app.click_cell(main_state(app), 0)
    editor = app.wait_window("the editor", cls="quillery::MetadataEditor")
    settle(app)
    opened = stalls_between(app, t0, now_ms())
    app.focus(editor["wid"])
    app.key("ctrl+a")
    app.type_text("!!! Stall Probe Title")
    settle(app)
    t1 = now_ms()
    app.click_button(editor, "Save")
    app.wait_gone("the editor", cls="quillery::MetadataEditor")
    wait_listed_after(app, t1, "the grid after the save")
    app.wait("the saved title first on the grid", lambda s: s.get("main") if s.get(
        "main", {}).get("cells") and s["main"]["cells"][0]["tip"].startswith(
        "!!! Stall Probe Title") else None)
    settle(app)
    return [("open the editor (to save)", opened, {}),
            ("save in the editor (window rebuilt)", stalls_between(app, t1, now_ms()), {})]


def import_folder(app, copies):
    """A folder of the corpus's books, each `copies` times under other names: the first of each
    is stored, the others read and found to be already in the catalogue."""
    folder = os.path.join(app.dir, "to-import")
    os.makedirs(folder, exist_ok=True)
    n = 0
    for root, _, files in os.walk(journey.CORPUS):
        for name in sorted(files):
            if name.lower().rsplit(".", 1)[-1] not in ("epub", "mobi", "azw3", "pdf", "cbz"):
                continue
            for c in range(copies):
                shutil.copyfile(os.path.join(root, name),
                                os.path.join(folder, f"{n:04d}-{c}-{name}"))
            n += 1
    return folder, n * copies


def progress_label(s):
    for w in journey.App.windows(s, title="Importing Books"):
        for label in w.get("labels", []):
            if label["text"].startswith(("Imported ", "Starting")):
                return label["text"]
    return None


def op_import_analytics(app, args):
    """An import handed to the running app (a second start), the analytics window opened over
    its progress window and closed again while the batch runs: the worst stall, and how often
    the progress window moved on while the analytics window was open."""
    if not journey.CORPUS or not os.path.isdir(journey.CORPUS):
        return [("import with the analytics window open", None, {"skipped": "no corpus"})]
    folder, files = import_folder(app, args.import_copies)
    app.activate_main()
    settle(app)
    t0 = now_ms()
    subprocess.run([journey.QUILLERY, folder], env=app.env, cwd=app.home, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=journey.TIMEOUT)
    app.wait_window("the progress window", title="Importing Books")
    app.activate_main()
    app.key("ctrl+i")
    app.wait_window("the analytics window", title="Quillery Analytics")
    seen = set()
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        s = app.state()
        if not app.windows(s, title="Importing Books"):
            break
        seen.add(progress_label(s))
        time.sleep(0.05)
    window = app.wait_window("the analytics window", title="Quillery Analytics")
    app.click_button(window, "Close")
    app.wait_gone("the analytics window", title="Quillery Analytics")
    app.wait_gone("the progress window", title="Importing Books")
    settle(app)
    return [("import with the analytics window open", stalls_between(app, t0, now_ms()),
             {"files": files, "progress_steps_seen_while_open": len(seen - {None})})]


OPERATIONS = {
    "type": op_type,
    "page": op_page,
    "sort": op_sort,
    "filter": op_filter,
    "editor": op_editor,
    "analytics": op_analytics,
    "save": op_save,
    "import": op_import_analytics,
}

DEFAULT_TEXTS = ["yu", "zz", "qx", "o'", "secret g", "zzxq", "pranuwen", "herbert", "the", "19"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--catalogue", required=True, help="the catalogue to copy (never changed)")
    p.add_argument("--quillery", default=os.environ.get("QUILLERY", "quillery"))
    p.add_argument("--ops", default=",".join(OPERATIONS))
    p.add_argument("--texts", default=",".join(DEFAULT_TEXTS))
    p.add_argument("--json", help="also write the rows to this file")
    p.add_argument("--corpus", default=journey.CORPUS,
                   help="the folder of real book files the import reads (JOURNEY_CORPUS)")
    p.add_argument("--import-copies", type=int, default=8,
                   help="copies of each corpus book in the imported folder")
    p.add_argument("--timeout", type=float, default=600, help="the longest wait for one step")
    p.add_argument("--cold", action="store_true",
                   help="drop the page cache's pages of the copy (and only of it) before the start")
    p.add_argument("--verbose", action="store_true",
                   help="name each stall of 50 ms or more with its wall-clock end")
    args = p.parse_args()
    global VERBOSE
    VERBOSE = args.verbose
    args.texts = [t for t in args.texts.split(",") if t]
    journey.QUILLERY = os.path.abspath(args.quillery) if os.sep in args.quillery else args.quillery
    journey.TIMEOUT = args.timeout
    journey.CORPUS = args.corpus

    runner = Runner()
    rows = []
    try:
        app = journey.App(runner, catalogue=False)
        os.makedirs(os.path.dirname(app.db_path))
        for suffix in ("", "-wal"):
            if os.path.exists(args.catalogue + suffix):
                subprocess.run(["cp", "--reflink=auto", args.catalogue + suffix,
                                app.db_path + suffix], check=True)
                if args.cold:
                    # Written out first: the kernel drops only clean pages.
                    fd = os.open(app.db_path + suffix, os.O_RDONLY)
                    try:
                        os.fsync(fd)
                        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                    finally:
                        os.close(fd)
        t0 = now_ms()
        app.start()
        app.wait("the first page", lambda s: s.get("main") if s.get("main", {}).get("cells")
                 else None)
        settle(app)
        rows.append(("start-up to the first page", stalls_between(app, t0, now_ms()),
                     {"first_page_ms": now_ms() - t0}))
        for name in args.ops.split(","):
            rows.extend(OPERATIONS[name](app, args))
        rows.append(("worst of the whole run", app.state().get("stall", {}).get("maxMs"), {}))
    finally:
        runner.close()
    width = max(len(r[0]) for r in rows)
    for name, stall, extra in rows:
        more = "  ".join(f"{k}={v}" for k, v in extra.items())
        print(f"{name:<{width}}  worst stall {stall} ms  {more}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"operation": n, "stall_ms": s, **e} for n, s, e in rows], f, indent=1)


if __name__ == "__main__":
    main()
