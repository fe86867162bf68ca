# SPDX-License-Identifier: GPL-3.0-or-later
"""What a screen reader is told: the accessibility tree, read over AT-SPI on the journey's own
session bus, names the page's 15 covers by title, author and type with their tooltips as
descriptions, and names each field of the editor."""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

from journey import App, Journey, TIMEOUT

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's client lives with Debian's interpreter, whichever one runs the journeys.
ATSPI_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
EDITOR_FIELDS = ["Cover", "Title", "Author", "Publisher", "Genre", "Language", "Identifier",
                 "Rights", "ISBN", "Date", "Cost", "Currency", "Rating", "Tags", "Description",
                 "Notes", "Cancel", "Save"]


def need_atspi(test):
    if shutil.which("dbus-daemon") is None:
        test.skipTest("needs dbus-daemon (package dbus-daemon) for a session bus of its own")
    if not os.path.exists("/usr/share/dbus-1/services/org.a11y.Bus.service"):
        test.skipTest("needs the AT-SPI bus launcher (package at-spi2-core)")
    if subprocess.run([ATSPI_PYTHON, "-c", "import pyatspi"], capture_output=True).returncode:
        test.skipTest(f"needs the AT-SPI client for Python (package python3-pyatspi) in "
                      f"{ATSPI_PYTHON}")


class SessionBus:
    """A D-Bus session bus for one journey; the AT-SPI bus it starts on demand ends with it."""

    def __init__(self, env):
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("the session bus did not start")

    def close(self):
        # The bus and what it started (the AT-SPI launcher, its bus and registry) share its
        # process group.
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()


class AccessibilityJourney(Journey):
    def start(self):
        need_atspi(self)
        app = App(self)
        bus = SessionBus(app.env)
        self.addCleanup(bus.close)
        app.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        app.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        app.env.pop("NO_AT_BRIDGE", None)
        return app.start()

    def tree(self, app, what, predicate):
        """Reads the tree until predicate accepts it (the app registers on the bus, and its
        windows' nodes appear, a little after they are shown)."""
        deadline = time.monotonic() + TIMEOUT
        last = ""
        while True:
            r = subprocess.run([ATSPI_PYTHON, "-B", os.path.join(HERE, "atspi_tree.py"),
                                "quillery"], env=app.env, capture_output=True, text=True,
                               timeout=TIMEOUT)
            nodes = json.loads(r.stdout) if r.returncode == 0 and r.stdout else []
            value = predicate(nodes)
            if value:
                return value
            last = r.stderr[-2000:] or json.dumps(nodes, ensure_ascii=False)[-4000:]
            if app.proc.poll() is not None:
                self.fail(f"quillery ended ({app.proc.returncode}) while waiting for {what}")
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what} in the accessibility tree\n{last}")
            time.sleep(0.2)

    def test_covers_and_editor_fields_have_names(self):
        app = self.start()
        items = app.count()
        main = app.wait_grid(items)
        ids = [c["id"] for c in main["cells"]]
        marks = ", ".join(str(i) for i in ids)
        expected = {}
        for book_id in ids:
            (title, author, kind), = app.books(
                f"SELECT title, author, type FROM books WHERE id={book_id}")
            expected[book_id] = f"{title}, {author}, {kind.upper()}"
        tips = {c["id"]: c["tip"] for c in main["cells"]}

        def covers(nodes):
            named = [n for n in nodes if n["name"] in expected.values()]
            return named if len(named) >= len(ids) else None
        nodes = []

        def covers_seen(tree):
            nodes[:] = tree
            return covers(tree)
        found = self.tree(app, f"the names of the covers {marks}", covers_seen)
        # Every control the keyboard reaches on the screen is named.
        unnamed = [n for n in nodes if "focusable" in n["states"] and "showing" in n["states"]
                   and not n["name"] and not any(n.get("labelledBy", []))]
        self.assertEqual(unnamed, [])
        by_name = {}
        for n in found:
            by_name.setdefault(n["name"], []).append(n)
        for book_id in ids:
            with self.subTest(book=book_id):
                nodes = by_name.get(expected[book_id], [])
                self.assertTrue(nodes, expected[book_id])
                self.assertIn(tips[book_id], [n["description"] for n in nodes])
                self.assertIn("focusable", nodes[0]["states"])

        # The status line is read as its text, and a new text is sent as a change of its name.
        status = main["status"]
        self.tree(app, "the status line", lambda nodes: any(n["name"] == status for n in nodes))
        page_two = status.replace("Viewing page 1 /", "Viewing page 2 /")
        listener = subprocess.Popen(
            [ATSPI_PYTHON, "-B", os.path.join(HERE, "atspi_tree.py"), "--wait-name", page_two],
            env=app.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: listener.poll() is None and (listener.kill(), listener.wait()))
        self.assertEqual(listener.stdout.readline().strip(), "ready", listener.stderr.read()
                         if listener.poll() is not None else "")
        # The app learns of the new listener over the bus, a little after it is registered:
        # the page is turned again until the change is seen.
        deadline = time.monotonic() + TIMEOUT
        seen = False
        while not seen:
            if time.monotonic() > deadline:
                self.fail(f"no change of a name to «{page_two}» was sent: "
                          + (listener.stderr.read() if listener.poll() is not None else ""))
            app.activate_main()
            app.key("Down")
            app.wait_grid(items, 2, "the second page")
            ready, _, _ = select.select([listener.stdout], [], [], 2)
            seen = bool(ready) and listener.stdout.readline().startswith("seen")
            app.key("Up")
            main = app.wait_grid(items, 1, "the first page again")

        app.click_cell(main, 2)
        app.wait_window("the editor", cls="quillery::MetadataEditor")

        seen = set()

        def fields(tree):
            seen.clear()
            nodes[:] = tree
            for n in tree:
                if n["role"] != "label":
                    # A list box's name is its value; its label names it.
                    seen.add(n["name"])
                    seen.update(label.split("\n")[0] for label in n.get("labelledBy", []))
            return all(f in seen for f in EDITOR_FIELDS)
        try:
            self.tree(app, "the editor's fields", fields)
        except AssertionError as e:
            raise AssertionError(f"{e}\nnot named: {[f for f in EDITOR_FIELDS if f not in seen]}")
        unnamed = [n for n in nodes if "focusable" in n["states"] and "showing" in n["states"]
                   and not n["name"] and not any(n.get("labelledBy", []))]
        self.assertEqual(unnamed, [])


if __name__ == "__main__":
    unittest.main()
