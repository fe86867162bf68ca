# SPDX-License-Identifier: GPL-3.0-or-later
"""Stopping a long import: the batch ends after the book in hand, what was stored stays and is
shown, and the window is usable again."""
import os
import re
import subprocess
import unittest

from journey import App, Journey, CORPUS, QUILLERY, TIMEOUT, need_corpus

BOOKS = 300


def make_books(folder):
    """BOOKS distinct books: copies of a PDF that take their titles from their file names, each
    made another file by a comment of its own after the end, so no copy is a duplicate of
    another. Every one has a first page for the page helper to draw."""
    source = os.path.join(CORPUS, "pdf", "pypdf-missing_info.pdf")
    with open(source, "rb") as f:
        pdf = f.read()
    os.makedirs(folder)
    for i in range(BOOKS):
        with open(os.path.join(folder, f"book {i:03}.pdf"), "wb") as f:
            f.write(pdf + f"\n% copy {i}\n".encode())


def processed(window):
    for label in window.get("labels", []):
        m = re.fullmatch(r"Imported (\d+) of (\d+) Books", label["text"])
        if m:
            return int(m.group(1))
    return 0


class StopJourney(Journey):
    def start_import(self):
        need_corpus(self)
        app = App(self, catalogue=False)
        folder = os.path.join(app.dir, "library")
        make_books(folder)
        app.start(folder)
        progress = app.wait("the import under way", lambda s: next(
            (w for w in app.windows(s, title="Importing Books") if processed(w) >= 5), None))
        return app, progress

    def check_stopped(self, app):
        app.wait_gone("the progress window", title="Importing Books")
        main = app.wait("the main window enabled again",
                        lambda s: s.get("main") if s.get("main", {}).get("enabled") else None)
        stored = app.count()
        # At least the books the window counted before the Stop were committed.
        self.assertGreaterEqual(stored, 5)
        self.assertLess(stored, BOOKS, "the batch should have stopped before its end")
        main = app.wait_grid(stored, 1, "the stored books on the grid")
        self.assertTrue(main["enabled"])
        # The books the batch did not reach are what the user asked for, not a failure.
        self.assertEqual(app.windows(app.state(), cls="QMessageBox"), [])
        # No page helper is left drawing for a batch that has ended.
        children = subprocess.run(["ps", "--ppid", str(app.proc.pid), "-o", "comm="],
                                  capture_output=True, text=True).stdout.split()
        self.assertNotIn("quillery-pdf-pa", children)
        # Nothing more is stored after the end.
        self.assertEqual(app.count(), stored)
        self.quit_with_ctrl_q(app)
        self.assertEqual(app.count(), stored)

    def test_stop_ends_the_batch_and_shows_what_was_stored(self):
        app, progress = self.start_import()
        app.click_button(progress, "Stop")
        self.check_stopped(app)

    def test_closing_the_progress_window_stops_the_same_way(self):
        app, progress = self.start_import()
        subprocess.run(["wmctrl", "-i", "-c", progress["wid"]], env=app.env, check=True)
        self.check_stopped(app)

    def test_the_analytics_window_closed_during_an_import_leaves_the_progress_window(self):
        need_corpus(self)
        app = App(self)
        items = app.count()
        folder = os.path.join(app.dir, "library")
        make_books(folder)
        app.start()
        app.wait_grid(items)
        subprocess.run([QUILLERY, folder], env=app.env, timeout=TIMEOUT, check=True)
        app.wait("the import under way", lambda s: next(
            (w for w in app.windows(s, title="Importing Books") if processed(w) >= 3), None))
        app.activate_main()
        app.choose_menu_item("Housekeeping", "Show Book Collection Analytics...")
        analytics = app.wait_window("the analytics window", title="Quillery Analytics")
        app.press(analytics, "Escape")
        app.wait_analytics_gone()
        s = app.state()
        if app.count() < items + BOOKS:
            # The batch goes on: its progress stays in sight and the window takes no edits.
            self.assertTrue(app.windows(s, title="Importing Books"), app.describe())
            self.assertFalse(s["main"]["enabled"], app.describe())
        main = app.wait_grid(items + BOOKS, 1, "every book on the grid at the end")
        self.assertTrue(main["enabled"])
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
