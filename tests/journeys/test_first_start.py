# SPDX-License-Identifier: GPL-3.0-or-later
"""The first start: the welcome message, its suppression box, the settings written."""
import unittest

from journey import App, Journey

WELCOME = "Welcome to Quillery!"


class FirstStartJourney(Journey):
    def test_welcome_once_then_never_when_ticked(self):
        app = App(self, catalogue=False, welcome=True).start()
        box = app.wait_window("the welcome message", cls="QMessageBox", text=WELCOME)
        self.assertEqual([c["text"] for c in box["checkBoxes"]], ["Don't show this message again"])
        # The defaults are written before the message shows.
        self.assertEqual(app.settings().get("NoWelcome"), "0")
        self.assertEqual(app.settings().get("Sort"), "1")
        app.click_check_box(box, "Don't show this message again")
        app.wait("the box ticked", lambda s: any(
            c["checked"] for w in app.windows(s, cls="QMessageBox") for c in w["checkBoxes"]))
        app.click_button(box, "OK")
        app.wait_gone("the welcome message", cls="QMessageBox")
        main = app.wait("the main window", lambda s: s.get("main"))
        self.assertEqual(main["status"], "No items found")
        self.assertEqual(app.settings().get("NoWelcome"), "1")
        self.quit_with_ctrl_q(app)

        # The next start goes straight to the window.
        app.start()
        first = app.wait("the main window again", lambda s: s if s.get("main") else None)
        self.assertEqual(app.windows(first, cls="QMessageBox"), [], first)
        self.quit_with_ctrl_q(app)

    def test_welcome_without_the_tick_comes_back(self):
        app = App(self, catalogue=False, welcome=True).start()
        box = app.wait_window("the welcome message", cls="QMessageBox", text=WELCOME)
        app.click_button(box, "OK")
        app.wait("the main window", lambda s: s.get("main"))
        self.quit_with_ctrl_q(app)
        self.assertEqual(app.settings().get("NoWelcome"), "0")
        app.start()
        box = app.wait_window("the welcome message again", cls="QMessageBox", text=WELCOME)
        app.press(box, "Return")
        app.wait("the main window", lambda s: s.get("main") and not app.windows(s, "QMessageBox"))
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
