# SPDX-License-Identifier: GPL-3.0-or-later
"""Exporting the catalogue as CSV through the file dialog, which remembers its folder."""
import csv
import io
import os
import unittest

from journey import Journey


class ExportJourney(Journey):
    def test_csv_export_writes_the_file_and_the_dialog_remembers_the_folder(self):
        app, items, _ = self.start_on_grid()
        exports = os.path.join(app.home, "exports")
        os.makedirs(exports)

        dialog = app.save_through_dialog("Export Book Collection to CSV...",
                                         os.path.join(exports, "books.csv"))
        self.assertEqual(dialog["directory"], app.home, "the first dialog opens at home")
        target = os.path.join(exports, "books.csv")
        app.wait("the CSV file", lambda s: os.path.exists(target) and os.path.getsize(target) > 0)
        app.wait("the export to finish", lambda s: not app.windows(s, cls="QFileDialog"))
        with open(target, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"), "UTF-8 with a byte-order mark")
        rows = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))
        self.assertEqual(len(rows), items + 1, "a header and one row per book")
        # The export runs on a thread of its own: its message follows the file's completion.
        box = app.wait_window("the completion message", cls="QMessageBox", title="Export Complete!")
        app.press(box, "Return")
        app.wait_gone("any message", cls="QMessageBox")

        app.choose_menu_item("File", "Export Book Collection to JSON...")
        dialog = app.wait_window("the second save dialog", cls="QFileDialog")
        self.assertEqual(dialog["directory"], exports, "the next dialog opens where the last one saved")
        self.assertEqual(app.settings().get("LastFolder"), exports)
        app.press(dialog, "Escape")
        app.wait_gone("the second save dialog", cls="QFileDialog")
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
