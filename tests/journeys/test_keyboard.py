# SPDX-License-Identifier: GPL-3.0-or-later
"""The app with the keyboard alone: Tab reaches the covers, the arrows move among them, Return
opens the editor, Tab leaves its text boxes and reaches Save, Delete asks to delete, and F10 and
Alt open the menus."""
import unittest

from journey import App, Journey

MOST_PRESSES = 60


class KeyboardJourney(Journey):
    def focus(self, app, what, predicate):
        return app.wait(what, lambda s: s.get("focus") if predicate(s.get("focus") or {}) else None)

    def tab_until(self, app, what, predicate, key="Tab", window=None):
        """Presses Tab until the focus is where predicate accepts it; every stop on the way has
        a name a screen reader can say. With window (a class or a title), the keys start once
        the focus is seen in that window, so that no key goes to a focus not yet reported."""
        if window:
            self.focus(app, f"the focus in {window}",
                       lambda f: window in (f.get("windowClass"), f.get("window")))
        for _ in range(MOST_PRESSES):
            focus = app.state().get("focus") or {}
            if predicate(focus):
                return focus
            before = focus
            app.key(key)
            focus = app.wait("the focus to move", lambda s: s.get("focus") if
                             s.get("focus") and s.get("focus") != before else None)
            self.assertTrue(focus.get("name") or focus.get("text"),
                            f"a control without a name has the focus: {focus}")
        self.fail(f"Tab never reached {what}\n" + app.describe())

    def test_editor_save_and_delete_from_the_keyboard(self):
        app, items, main = self.start_on_grid()
        self.focus(app, "the search field", lambda f: f.get("name") == "Search")
        self.tab_until(app, "the first cover", lambda f: f.get("cell") == 0,
                       window="quillery::MainWindow")
        app.key("Right", "Right")
        third = self.focus(app, "the third cover", lambda f: f.get("cell") == 2)
        self.assertEqual(third["bookId"], main["cells"][2]["id"])
        self.assertTrue(third["name"].endswith(("EPUB", "MOBI", "AZW3", "PDF", "CBZ")))

        app.key("Return")
        editor = app.wait_window("the editor", cls="quillery::MetadataEditor")
        app.focus(editor["wid"])
        # Through Description: a Tab there moves on instead of typing a tab.
        self.tab_until(app, "Notes", lambda f: f.get("name") == "Notes",
                       window="quillery::MetadataEditor")
        app.type_text("typed without a mouse")
        self.tab_until(app, "Save", lambda f: f.get("text") == "Save")
        app.key("space")
        app.wait_gone("the editor", cls="quillery::MetadataEditor")
        self.assertEqual(app.books(f"SELECT notes FROM books WHERE id={third['bookId']}"),
                         [("typed without a mouse",)])
        description = app.books(f"SELECT description FROM books WHERE id={third['bookId']}")
        self.assertNotIn("\t", description[0][0] or "")

        main = app.wait_grid(items, what="the grid after the save")
        app.activate_main()
        self.tab_until(app, "a cover", lambda f: "cell" in f, window="quillery::MainWindow")
        doomed = (app.state().get("focus") or {})["bookId"]
        app.key("Delete")
        box = app.wait_window("the deletion question", cls="QMessageBox", title="Confirmation")
        self.assertEqual(box["default"], "No", "Return must not delete")
        app.focus(box["wid"])
        self.tab_until(app, "Yes", lambda f: f.get("text") == "Yes", window="QMessageBox")
        app.key("space")
        app.wait_gone("the deletion question", cls="QMessageBox")
        app.wait_grid(items - 1, what="the grid after the deletion")
        self.assertEqual(app.books(f"SELECT COUNT(*) FROM books WHERE id={doomed}"), [(0,)])

        # The Menu key asks the same question; Escape answers No.
        app.activate_main()
        self.tab_until(app, "a cover", lambda f: "cell" in f, window="quillery::MainWindow")
        app.key("Menu")
        app.wait_window("the deletion question", cls="QMessageBox", title="Confirmation")
        app.key("Escape")
        app.wait_gone("the deletion question", cls="QMessageBox")
        app.wait_grid(items - 1, what="the grid after No")
        self.assertEqual(app.count(), items - 1)
        self.quit_with_ctrl_q(app)

    def ring(self, app, main, index):
        """The colour of a ring drawn round the cover on the screen, or None: its top and left
        edges of one colour, which its right neighbour's edges do not share."""
        width, _, pixels = app.screenshot(app.main_window()["wid"])

        def edges(i):
            c = main["cells"][i]
            x0, y0 = main["origin"]["x"] + c["x"], main["origin"]["y"] + c["y"]
            top = {pixels[((y0 + 1) * width + x) * 3:((y0 + 1) * width + x) * 3 + 3]
                   for x in range(x0, x0 + 120)}
            left = {pixels[(y * width + x0 + 1) * 3:(y * width + x0 + 1) * 3 + 3]
                    for y in range(y0, y0 + 180)}
            return top | left
        mine, theirs = edges(index), edges(index + 1)
        return next(iter(mine)) if len(mine) == 1 and mine != theirs else None

    def test_arrows_page_from_the_edge_rows(self):
        app = App(self).start()
        items = app.count()
        self.assertGreater(items, 15)
        main = app.wait_grid(items)
        app.activate_main()
        self.tab_until(app, "the first cover", lambda f: f.get("cell") == 0,
                       window="quillery::MainWindow")
        # The focus is seen: a ring round the cover, which goes with the focus.
        app.wait("a ring round the focused cover", lambda s: self.ring(app, main, 0))
        app.key("Right")
        self.focus(app, "the second cover", lambda f: f.get("cell") == 1)
        app.wait("the ring gone from the first cover",
                 lambda s: self.ring(app, main, 0) is None and self.ring(app, main, 1))
        app.key("Left")
        self.focus(app, "the first cover again", lambda f: f.get("cell") == 0)
        app.key("Down", "Down")
        self.focus(app, "the last row", lambda f: f.get("cell") == 10)
        app.key("Down")
        app.wait_grid(items, 2, "the second page")
        self.focus(app, "the first row of the next page", lambda f: f.get("cell") == 0)
        app.key("Up")
        app.wait_grid(items, 1, "the first page again")
        self.focus(app, "the last row of the page before", lambda f: f.get("cell") == 10)
        self.quit_with_ctrl_q(app)

    def test_tab_goes_round_the_analytics_window(self):
        app, items, _ = self.start_on_grid()
        window = app.open_analytics()
        app.focus(window["wid"])
        # The tabs, the list of the tab shown, Close, and round to the tabs again.
        stops = [self.tab_until(app, "the tabs", lambda f: f.get("class") == "QTabBar",
                                window="Quillery Analytics")]
        for _ in range(3):
            before = stops[-1]
            app.key("Tab")
            stops.append(app.wait("the focus to move", lambda s: s.get("focus") if
                                  s.get("focus") and s.get("focus") != before else None))
        self.assertEqual([f["class"] for f in stops],
                         ["QTabBar", "QTreeWidget", "QPushButton", "QTabBar"])
        self.assertTrue(stops[1]["name"])
        self.assertEqual(stops[2]["text"], "Close")
        app.key("Escape")
        app.wait_analytics_gone(items, "the rebuilt main window")
        self.quit_with_ctrl_q(app)

    def test_f10_and_alt_open_the_menus(self):
        app = App(self).start()
        app.wait_grid(app.count())
        # Alt alone selects the menu bar, and Down opens its first menu.
        for keys in (["F10"], ["alt+f"], ["alt", "Down"]):
            with self.subTest(keys=keys):
                app.activate_main()
                if keys[0] == "alt":
                    app.key("alt")
                    self.focus(app, "the menu bar", lambda f: f.get("class") == "QMenuBar")
                    keys = keys[1:]
                app.key(*keys)
                menu = app.wait("a menu open", lambda s: next(
                    (w for w in app.windows(s, cls="QMenu")), None))
                texts = [a["text"] for a in menu["actions"]]
                expected = "Add Books..." if keys == ["alt+f"] else "About Quillery"
                self.assertIn(expected, texts)
                app.key("Escape")
                app.wait_gone("the menu", cls="QMenu")
                app.key("Escape")
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
