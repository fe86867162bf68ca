# SPDX-License-Identifier: GPL-3.0-or-later
"""Whole-catalogue jobs on a thread of their own: a long export shows its progress window while
the main window keeps answering, and its file is the one the command line writes; the backup,
the statistics and the emptying end with their usual messages."""
import os
import unittest

from journey import App, Journey


class LongJobsJourney(Journey):
    def answer_box(self, app, title):
        box = app.wait_window(f"the box «{title}»", cls="QMessageBox", title=title)
        app.press(box, "Return")
        app.wait_gone("the box", cls="QMessageBox")
        return box

    def test_long_export_shows_progress_while_the_window_answers(self):
        app = App(self)
        items = app.count()
        # Each exported row waits, so that the export of this small catalogue lasts seconds.
        app.env["QUILLERY_JOURNEY_JOB_STEP_US"] = str(max(20000, 4000000 // max(items, 1)))
        app.start()
        app.wait_grid(items)
        app.activate_main()
        target = os.path.join(app.home, "books.csv")
        app.save_through_dialog("Export Book Collection to CSV...", target)

        progress = app.wait_window("the progress window", title="Exporting Books as CSV")
        self.assertIn(f"Exporting {items} book(s)...", [l["text"] for l in progress["labels"]])
        # The main window follows the window manager while the export runs.
        main = app.main_window()
        x = main["frame"]["x"]
        app.xdo("windowmove", main["wid"], str(x + 40), str(main["frame"]["y"]))
        app.wait("the main window moved during the export",
                 lambda s: app.windows(s, title="Exporting Books as CSV")
                 and s.get("main", {}).get("frame", {}).get("x") != x)
        # And the progress is drawn as the rows are written.
        seen = set()

        def advancing(s):
            for w in app.windows(s, title="Exporting Books as CSV"):
                for label in w["labels"]:
                    if label["text"].startswith("Exported "):
                        seen.add(label["text"])
            return len(seen) >= 2
        app.wait("the progress to advance", advancing)
        self.assertFalse(os.path.exists(target), "the file appears only once it is complete")

        self.answer_box(app, "Export Complete!")
        app.wait_gone("the progress window", title="Exporting Books as CSV")
        reference = os.path.join(app.dir, "reference.csv")
        app.cli("export-csv", reference)
        with open(target, "rb") as a, open(reference, "rb") as b:
            self.assertEqual(a.read(), b.read(), "the same bytes as the command line's export")

        # The backup, then the statistics, then the emptying, each with its usual ending.
        copy = os.path.join(app.home, "copy.db")
        app.save_through_dialog("Export the Book Collection Database...", copy)
        self.answer_box(app, "Success!")
        self.assertTrue(os.path.exists(copy))
        app.activate_main()
        window = app.open_analytics()
        app.click_button(window, "Close")
        app.wait_analytics_gone(items)
        app.choose_menu_item("File", "Delete all Books from the Database...")
        question = app.wait_window("the question", cls="QMessageBox")
        app.click_button(question, "Yes")
        app.wait("the emptied grid", lambda s: s.get("main", {}).get("status") == "No items found")
        self.assertEqual(app.count(), 0)
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
