# SPDX-License-Identifier: GPL-3.0-or-later
"""The editor open while quillery-cli reads and then writes the same catalogue: the reader leaves
the file as it was, the writer's closing upkeep (VACUUM, ANALYZE) changes its schema under the
app, and the user's Save still stores."""
import os
import unittest

from journey import Journey


class EditorBesideCliJourney(Journey):
    def test_save_after_a_cli_read_stores_the_edit(self):
        app, items, main = self.start_on_grid()
        book_id = main["cells"][2]["id"]
        app.click_cell(main, 2)
        editor = app.wait_window("the editor", cls="quillery::MetadataEditor")

        before = os.stat(app.db_path)
        with open(app.db_path, "rb") as f:
            stored = f.read()
        r = app.cli("info")
        self.assertIn(f"Books: {items}", r.stdout)
        # A reader leaves the file as it found it: no clean-up rewrote it under the editor.
        with open(app.db_path, "rb") as f:
            self.assertEqual(f.read(), stored)
        self.assertEqual(os.stat(app.db_path).st_mtime_ns, before.st_mtime_ns)
        # A writer: its close rewrites the file and the schema the app's statements were
        # prepared against.
        other_id = main["cells"][5]["id"]
        schema = app.books("PRAGMA schema_version")[0][0]
        app.cli("delete", str(other_id))
        self.assertNotEqual(app.books("PRAGMA schema_version")[0][0], schema)

        app.replace_text(editor, "AAA Beside The Command Line")
        self.save_and_see_first(app, editor, book_id, "AAA Beside The Command Line", items - 1)
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
