# SPDX-License-Identifier: GPL-3.0-or-later
"""The cover grid: fifteen covers a page, the status line, and every way of paging."""
import unittest

from journey import App, Journey, status_text


class GridJourney(Journey):
    def test_pages_move_with_keys_wheel_and_pager(self):
        app = App(self).start()
        items = app.count()
        pages = (items + 14) // 15
        self.assertGreaterEqual(pages, 3, "the corpus catalogue should span several pages")
        main = app.wait_grid(items)
        app.assert_painted(main)
        self.assertFalse(main["help"], "the help text is for an empty catalogue only")
        app.activate_main()

        app.key("Down")
        app.wait_grid(items, 2, "Down")
        app.key("Up")
        app.wait_grid(items, 1, "Up")

        app.key("Next")  # Page Down
        app.wait_grid(items, 2, "Page Down")
        app.key("Prior")  # Page Up
        app.wait_grid(items, 1, "Page Up")
        app.key("End")
        app.wait_grid(items, pages, "End")
        app.key("Home")
        app.wait_grid(items, 1, "Home")
        app.key("ctrl+shift+Down")
        app.wait_grid(items, pages, "Ctrl+Shift+Down")
        app.key("ctrl+shift+Up")
        app.wait_grid(items, 1, "Ctrl+Shift+Up")

        # One wheel notch over the grid moves one page.
        first = main["cells"][0]
        app.xdo("mousemove", "--sync", "--window", app.main_window()["wid"],
                str(main["origin"]["x"] + first["x"] + 60),
                str(main["origin"]["y"] + first["y"] + 90))
        app.xdo("click", "5")
        app.wait_grid(items, 2, "wheel down")
        app.wait_grid(items, 2, "wheel settles")
        # Past the wheel gate, one notch up.
        app.xdo("click", "4")
        app.wait_grid(items, 1, "wheel up")

        # A click in the pager's track below its handle moves one page on.
        app.click_in_main(790, 700)
        moved = app.wait_grid(items, 2, "a click on the pager")
        self.assertEqual(moved["pager"], {"value": 1, "maximum": pages - 1})

        self.quit_with_ctrl_q(app)

    def test_on_a_low_screen_the_window_starts_at_the_top(self):
        app = App(self, screen="1024x700x24").start()
        app.wait_grid(app.count())
        # The window's own area, with the menu bar and the search field, starts at the top of
        # the screen (the window manager's title bar may or may not fit above it).
        main = app.wait("the placed main window", lambda s: next(
            (w for w in app.windows(s, cls="quillery::MainWindow")
             if 0 <= w["client"]["y"] <= 40), None))
        self.assertGreaterEqual(main["client"]["x"], 0)
        self.assertLessEqual(main["client"]["x"] + main["client"]["w"], 1024)
        self.quit_with_ctrl_q(app)

    def test_an_empty_catalogue_shows_the_help_text(self):
        app = App(self, catalogue=False).start()
        main = app.wait("the empty main window", lambda s: s.get("main"))
        self.assertEqual(main["status"], "No items found")
        self.assertTrue(main["help"])
        self.assertEqual(main["cells"], [])
        self.assertFalse(any(main["items"].values()),
                         "catalogue menu items are disabled for an empty view")
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
