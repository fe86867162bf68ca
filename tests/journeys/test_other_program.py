# SPDX-License-Identifier: GPL-3.0-or-later
"""Another program on the catalogue while the user works: a book deleted under the editor, the
write lock held during a delete and during a save. Nothing the user typed is lost, the window
keeps answering, and a failure says why."""
import sqlite3
import unittest

from journey import Journey

IN_USE = "The catalogue is in use by another program. Try again?"


class OtherProgram:
    """A connection of the test's own, as another program would hold one."""

    def __init__(self, path):
        self.con = sqlite3.connect(path, isolation_level=None, timeout=30)

    def hold_write_lock(self):
        self.con.execute("BEGIN IMMEDIATE")

    def release(self):
        if self.con.in_transaction:
            self.con.execute("COMMIT")

    def close(self):
        self.release()
        self.con.close()


class OtherProgramJourney(Journey):
    def start(self):
        app, items, main = self.start_on_grid()
        other = OtherProgram(app.db_path)
        self.addCleanup(other.close)
        return app, items, main, other

    def open_editor(self, app, main, index=0):
        app.click_cell(main, index)
        return app.wait_window("the editor", cls="quillery::MetadataEditor")

    def test_saving_a_book_another_program_deleted_says_so(self):
        app, items, main, other = self.start()
        book_id = main["cells"][0]["id"]
        editor = self.open_editor(app, main)
        app.replace_text(editor, "Never Stored")
        other.con.execute("DELETE FROM books WHERE id=?", (book_id,))

        app.click_button(editor, "Save")
        box = app.wait_window("the error box", cls="QMessageBox", title="Error!")
        self.assertEqual(box["text"],
                         "This book is no longer in the catalogue; your changes were not saved.\n")
        app.click_button(box, "OK")
        app.wait_gone("the editor", cls="quillery::MetadataEditor")
        main = app.wait_grid(items - 1, what="the grid without the deleted book")
        self.assertNotIn(book_id, [c["id"] for c in main["cells"]])
        self.assertEqual(app.books("SELECT COUNT(*) FROM books WHERE title='Never Stored'"),
                         [(0,)])
        self.quit_with_ctrl_q(app)

    def test_delete_while_another_program_writes_asks_and_says_why(self):
        app, items, main, other = self.start()
        victim = main["cells"][0]["id"]
        other.hold_write_lock()

        app.click_cell(main, 0, button=3)
        box = app.wait_window("the deletion question", cls="QMessageBox", title="Confirmation")
        app.click_button(box, "Yes")
        box = app.wait_window("the question whether to try again", cls="QMessageBox",
                              title="Confirmation", text=IN_USE)
        app.click_button(box, "No")
        box = app.wait_window("the error box", cls="QMessageBox", title="Error!")
        self.assertTrue(box["text"].startswith("Could not delete the entry for \u201C"),
                        box["text"])
        self.assertTrue(box["text"].endswith("\u201D: database is locked\n"), box["text"])
        app.click_button(box, "OK")
        app.wait_gone("the error box", cls="QMessageBox")
        main = app.wait_grid(items, what="the grid with the book still there")
        self.assertIn(victim, [c["id"] for c in main["cells"]])
        other.release()
        self.assertEqual(app.books(f"SELECT COUNT(*) FROM books WHERE id={victim}"), [(1,)])
        self.quit_with_ctrl_q(app)

    def test_save_while_another_program_writes_keeps_the_window_answering(self):
        app, items, main, other = self.start()
        book_id = main["cells"][0]["id"]
        editor = self.open_editor(app, main)
        app.replace_text(editor, "AAA Saved After The Wait")
        other.hold_write_lock()

        app.click_button(editor, "Save")
        app.wait("the busy cursor", lambda s: s.get("busy"))
        # The window manager moves the editor: the app follows while the save still waits,
        # before any question (the question takes the busy cursor down).
        frame = app.current(editor)["frame"]
        x, y = frame["x"] + 40, frame["y"] + 30
        app.xdo("windowmove", editor["wid"], str(x), str(y))

        def moved_while_busy(s):
            for w in app.windows(s, cls="quillery::MetadataEditor"):
                if w["frame"]["x"] != frame["x"] or w["frame"]["y"] != frame["y"]:
                    return s
            return None
        s = app.wait("the editor moved while the save waits", moved_while_busy)
        self.assertTrue(s.get("busy"), "the question came before the window answered")
        self.assertFalse(app.windows(s, cls="QMessageBox"))

        box = app.wait_window("the question whether to try again", cls="QMessageBox",
                              title="Confirmation", text=IN_USE)
        self.assertEqual(sorted(box["buttons"]), ["No", "Yes"])
        other.release()
        app.click_button(box, "Yes")
        app.wait_gone("the editor (saved)", cls="quillery::MetadataEditor")
        self.assert_first_with_title(app, book_id, "AAA Saved After The Wait", items,
                                     "the grid after the save")
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
