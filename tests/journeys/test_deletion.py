# SPDX-License-Identifier: GPL-3.0-or-later
"""Deleting one book and emptying the catalogue: No is the safe default, Yes removes."""
import unittest

from journey import Journey


def title_of(tip):
    return tip.split("\nby ")[0]


class DeletionJourney(Journey):
    def test_right_click_asks_no_keeps_yes_removes(self):
        app, items, main = self.start_on_grid()
        victim = main["cells"][0]

        app.click_cell(main, 0, button=3)
        box = app.wait_window("the deletion question", cls="QMessageBox", title="Confirmation")
        self.assertTrue(box["text"].startswith("Do you want to delete the entry for \u201C"),
                        box["text"])
        self.assertEqual(box["default"], "No", "Return must not delete")
        app.press(box, "Return")
        app.wait_gone("the deletion question", cls="QMessageBox")
        app.wait_grid(items, what="the grid after No")
        self.assertEqual(app.count(), items)

        app.click_cell(main, 0, button=3)
        box = app.wait_window("the deletion question again", cls="QMessageBox",
                              title="Confirmation")
        app.click_button(box, "Yes")
        main = app.wait_grid(items - 1, what="the grid after Yes")
        self.assertEqual(app.count(), items - 1)
        self.assertEqual(app.books(f"SELECT id FROM books WHERE id={victim['id']}"), [])
        self.assertNotIn(victim["id"], [c["id"] for c in main["cells"]])
        app.assert_painted(main)
        self.quit_with_ctrl_q(app)

    def test_emptying_the_catalogue_asks_with_no_as_default(self):
        app, items, main = self.start_on_grid()

        def choose_clear():
            app.choose_menu_item("File", "Delete all Books from the Database...")
            return app.wait_window("the emptying question", cls="QMessageBox",
                                   title="Confirmation")

        box = choose_clear()
        self.assertEqual(box["default"], "No")
        app.press(box, "Return")
        app.wait_gone("the emptying question", cls="QMessageBox")
        app.wait_grid(items, what="the grid after No")
        self.assertEqual(app.count(), items)

        box = choose_clear()
        app.click_button(box, "Yes")
        main = app.wait("the emptied grid", lambda s: s.get("main") if s.get("main", {}).get(
            "status") == "No items found" and not s["main"]["cells"] else None)
        self.assertTrue(main["help"])
        self.assertEqual(app.count(), 0)
        self.quit_with_ctrl_q(app)


class AnalyticsJourney(Journey):
    def test_grid_is_drawn_after_the_analytics_window_closes(self):
        app, items, _ = self.start_on_grid()
        app.key("Down")
        app.wait_grid(items, 2)
        window = app.open_analytics()
        app.click_button(window, "Close")
        main = app.wait_analytics_gone(items)
        app.assert_painted(main)
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
