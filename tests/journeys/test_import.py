# SPDX-License-Identifier: GPL-3.0-or-later
"""Importing books given on the command line: the progress window, then the grid."""
import os
import sqlite3
import unittest

from journey import App, Journey, CORPUS, CATALOGUE, need_corpus


def fixture_count():
    con = sqlite3.connect(f"file:{CATALOGUE}?mode=ro", uri=True)
    try:
        return con.execute("SELECT COUNT(*) FROM books").fetchone()[0]
    finally:
        con.close()


def corpus_books():
    books = []
    for root, _, files in os.walk(CORPUS):
        for name in files:
            if name.lower().rsplit(".", 1)[-1] in ("epub", "mobi", "azw3", "pdf", "cbz"):
                books.append(os.path.join(root, name))
    return sorted(books)


class ImportJourney(Journey):
    def test_files_on_the_command_line_are_imported_with_progress_shown(self):
        need_corpus(self)
        app = App(self, catalogue=False)
        books = corpus_books()
        app.start(*books)
        progress = app.wait_window("the progress window", title="Importing Books")
        labels = [l["text"] for l in progress["labels"]]
        self.assertIn(f"Processing {len(books)} file(s)...", labels)
        app.wait_gone("the progress window", title="Importing Books")
        # The same books the fixture's quillery-cli import stored.
        items = fixture_count()
        main = app.wait_grid(items, 1, "the grid after the import")
        app.assert_painted(main)
        self.quit_with_ctrl_q(app)
        self.assertEqual(app.count(), items)


if __name__ == "__main__":
    unittest.main()
