# SPDX-License-Identifier: GPL-3.0-or-later
"""The metadata editor over the grid: every way of closing it leaves page 1 drawn."""
import unittest

from journey import Journey


class EditorJourney(Journey):
    def open_editor(self, app, main):
        app.click_cell(main, 0)
        return app.wait_window("the editor", cls="quillery::MetadataEditor")

    def test_escape_cancel_and_save_each_leave_the_first_page_drawn(self):
        app, items, main = self.start_on_grid()
        # Start from another page, so a grid left as it was cannot pass for a rebuilt one.
        app.key("Down")
        main = app.wait_grid(items, 2)

        editor = self.open_editor(app, main)
        self.assertTrue(editor["modal"])
        counters = [l for l in editor["labels"] if "chars remaining" in l["text"]]
        self.assertEqual(len(counters), 2, editor["labels"])
        for label in counters:
            self.assertTrue(label["fits"], f"counter cut off: {label['text']!r}")
        app.press(editor, "Escape")
        app.wait_gone("the editor (Escape)", cls="quillery::MetadataEditor")
        main = app.wait_grid(items, 1, "the grid after Escape")
        app.assert_painted(main)

        app.key("Down")
        main = app.wait_grid(items, 2)
        editor = self.open_editor(app, main)
        app.click_button(editor, "Cancel")
        app.wait_gone("the editor (Cancel)", cls="quillery::MetadataEditor")
        main = app.wait_grid(items, 1, "the grid after Cancel")

        # Save a new title: it sorts first, so it is the first cover of page 1.
        book_id = main["cells"][3]["id"]
        editor = self.open_editor(app, {**main, "cells": main["cells"][3:]})
        app.replace_text(editor, "AAA Journey Title")
        main = self.save_and_see_first(app, editor, book_id, "AAA Journey Title", items)
        self.assertTrue(main["cells"][0]["tip"].startswith("AAA Journey Title"),
                        main["cells"][0]["tip"])
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
