# SPDX-License-Identifier: GPL-3.0-or-later
"""Every way out of the app ends the process with status 0."""
import unittest

from journey import App, Journey


class QuitJourney(Journey):
    def start(self):
        app, items, _ = self.start_on_grid(activate=False)
        return app

    def test_ctrl_q_ends_with_status_zero(self):
        self.quit_with_ctrl_q(self.start())

    def test_menu_quit_ends_with_status_zero(self):
        app = self.start()
        app.activate_main()
        app.choose_menu_item("Quillery", "Quit Quillery")
        self.assertEqual(app.wait_exit(), 0)

    def test_close_button_asks_and_no_keeps_the_window(self):
        app = self.start()
        wid = app.activate_main()
        question = "Are you sure you want quit \nQuillery?\n"
        app.xdo("windowactivate", "--sync", wid)
        subprocess_close(app, wid)
        box = app.wait_window("the quit question", cls="QMessageBox", title="Confirmation",
                              text=question)
        self.assertEqual(box["default"], "Yes")
        app.click_button(box, "No")
        app.wait_gone("the quit question", cls="QMessageBox")
        self.assertIsNone(app.proc.poll(), "No must keep the app running")
        app.wait_grid(app.count(), what="the window after No")

        subprocess_close(app, wid)
        box = app.wait_window("the quit question again", cls="QMessageBox",
                              title="Confirmation", text=question)
        app.click_button(box, "Yes")
        self.assertEqual(app.wait_exit(), 0)


def subprocess_close(app, wid):
    # The window manager's close request, as its title-bar button sends it.
    import subprocess
    subprocess.run(["wmctrl", "-i", "-c", wid], env=app.env, check=True)


if __name__ == "__main__":
    unittest.main()
