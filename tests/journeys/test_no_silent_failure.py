# SPDX-License-Identifier: GPL-3.0-or-later
"""What fails says so: a link with no program to open it, a command line with nothing to
import; Escape leaves the analytics window; every window carries the app's icon."""
import os
import stat
import subprocess
import unittest

from journey import App, Journey

GUIDE = "http://127.0.0.1:9/resources/Quillery_Guide.pdf"


class NoSilentFailureJourney(Journey):
    def fake_opener(self, app, status):
        """An xdg-open that finds no program for any address, as on a desktop without one."""
        folder = os.path.join(app.dir, "bin")
        os.makedirs(folder)
        path = os.path.join(folder, "xdg-open")
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nexit {status}\n")
        os.chmod(path, stat.S_IRWXU)
        app.env["PATH"] = folder + os.pathsep + app.env["PATH"]

    def check_guide_box(self, app):
        items = app.count()
        app.wait_grid(items)
        app.activate_main()
        app.choose_menu_item("Housekeeping", "Read the Quillery User Guide")
        box = app.wait_window("the box about the link", cls="QMessageBox", title="Error!")
        self.assertIn(GUIDE, box["text"])
        app.click_button(box, "OK")
        app.wait_gone("the box", cls="QMessageBox")
        self.quit_with_ctrl_q(app)

    def test_a_link_no_program_opens_names_its_address(self):
        for opener in ("none", "failing"):
            with self.subTest(opener=opener):
                app = App(self)
                if opener == "failing":
                    self.fake_opener(app, 3)
                else:
                    # No desktop opener at all: only the toolkit's own search for a browser.
                    app.env["PATH"] = "/usr/bin:/bin"
                    app.env.pop("BROWSER", None)
                    if os.path.exists("/usr/bin/xdg-open"):
                        self.fake_opener(app, 4)
                app.start()
                self.check_guide_box(app)

    def test_nothing_importable_on_the_first_start_says_so(self):
        app = App(self)
        notes = os.path.join(app.dir, "notes.txt")
        with open(notes, "w") as f:
            f.write("not a book\n")
        items = app.count()
        app.start(notes, os.path.join(app.dir, "missing.epub.bak"))
        box = app.wait_window("the box about the files", cls="QMessageBox", title="Error!")
        self.assertIn("None of the files is an EPUB, MOBI, AZW3, PDF or CBZ book", box["text"])
        self.assertIn("notes.txt", box["text"])
        app.click_button(box, "OK")
        app.wait_gone("the box", cls="QMessageBox")
        app.wait_grid(items)
        self.assertIsNone(app.proc.poll())
        self.quit_with_ctrl_q(app)

    def test_escape_closes_the_analytics_window(self):
        app, items, _ = self.start_on_grid()
        window = app.open_analytics()
        app.press(window, "Escape")
        app.wait_analytics_gone(items, "the rebuilt main window")
        self.quit_with_ctrl_q(app)

    def test_windows_carry_the_app_icon(self):
        app = App(self).start()
        app.wait_grid(app.count())
        wid = app.main_window()["wid"]
        icon = subprocess.run(["xprop", "-id", wid, "_NET_WM_ICON"], env=app.env,
                              capture_output=True, text=True).stdout
        self.assertIn("Icon (", icon, "the main window has an icon")
        app.activate_main()
        app.choose_menu_item("Quillery", "About Quillery")
        about = app.wait_window("the About box", cls="QMessageBox")
        icon = subprocess.run(["xprop", "-id", about["wid"], "_NET_WM_ICON"], env=app.env,
                              capture_output=True, text=True).stdout
        self.assertIn("Icon (", icon, "the About box has the icon")
        app.click_button(about, "Ok")
        app.wait_gone("the About box", cls="QMessageBox")
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
