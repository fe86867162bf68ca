# SPDX-License-Identifier: GPL-3.0-or-later
"""The main window opens at 150, 150 with its whole frame on the screen, and keeps its place
(still on the screen) when it is rebuilt after an import; the progress window sits centred on
it with a title bar and no buttons."""
import os
import subprocess
import time
import unittest

from journey import App, Journey, CORPUS, TIMEOUT, need_corpus

SCREENS = ("1280x1024x24", "1366x768x24")


def a_book():
    return os.path.join(CORPUS, "epub", "alice.epub")


def some_books():
    # The whole corpus: the progress window stays a few seconds.
    return [os.path.join(CORPUS, kind) for kind in ("pdf", "cbz", "epub", "mobi", "azw3")]


class PlacementJourney(Journey):
    def settled_frame(self, app, wid, expect):
        """Waits until the frame is where expect(frame) accepts it, the window manager having
        had its say; fails with the last frame seen."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            frame = app.frame(wid)
            if expect(frame):
                return frame
            if time.monotonic() > deadline:
                self.fail(f"the main window's frame {frame} is not where it belongs\n"
                          + app.describe())
            time.sleep(0.05)

    def inside(self, app, frame):
        sw, sh = app.screen_size()
        x, y, w, h = frame
        if x < 0 or x + w > sw or y < 0:
            return False
        # A window lower than the screen starts at its top; otherwise all of it is on it.
        return y == 0 if h > sh else y + h <= sh

    def expected_start(self, app, frame, at=(150, 150)):
        """Where a frame asked to stand at `at` goes: moved only as far as it must."""
        sw, sh = app.screen_size()
        _, _, w, h = frame
        return (max(0, min(at[0], sw - w)), max(0, min(at[1], sh - h)))

    def check_start(self, app):
        # Once the app has placed its window; a move before that is the app's own.
        wid = app.wait("the main window placed", lambda s: app.main_window(s)["wid"] if
                       s.get("main", {}).get("placed") else None)
        return wid, self.settled_frame(
            app, wid, lambda f: self.inside(app, f) and f[:2] == self.expected_start(app, f))

    def test_at_scale_2_the_window_starts_at_the_top_of_a_lower_screen(self):
        # 1920 x 1080 at scale 2 is a screen lower than the window: its title bar at the top.
        app = App(self, screen="1920x1080x24")
        app.env["QT_SCALE_FACTOR"] = "2"
        app.start()
        app.wait_grid(app.count())
        wid = app.wait("the main window placed", lambda s: app.main_window(s)["wid"] if
                       s.get("main", {}).get("placed") else None)
        # The frame's one-pixel border is half a point at this scale: x may round by a pixel.
        self.settled_frame(app, wid, lambda f: self.inside(app, f) and f[1] == 0 and
                           abs(f[0] - self.expected_start(app, f, (300, 300))[0]) <= 1)
        self.quit_with_ctrl_q(app)

    def test_a_new_run_opens_at_150_150_inside_the_screen(self):
        for screen in SCREENS:
            with self.subTest(screen=screen):
                app = App(self, screen=screen).start()
                app.wait_grid(app.count())
                self.check_start(app)
                self.quit_with_ctrl_q(app)

    def test_after_an_import_the_window_stays_where_it_was_and_on_the_screen(self):
        need_corpus(self)
        for screen in SCREENS:
            with self.subTest(screen=screen):
                app = App(self, catalogue=False, screen=screen).start(*some_books())
                progress = app.wait_window("the progress window", title="Importing Books")
                # No frame of the window manager's, so none of its buttons: the window shows
                # its title itself.
                extents = subprocess.run(
                    ["xprop", "-id", progress["wid"], "_NET_FRAME_EXTENTS"],
                    env=app.env, capture_output=True, text=True).stdout
                self.assertIn("= 0, 0, 0, 0", extents, "the progress window has no frame")
                self.assertIn("Importing Books", [l["text"] for l in progress["labels"]])
                main = app.main_window()

                def centred(_):
                    px, py, pw, ph = app.frame(progress["wid"])
                    mx, my, mw, mh = app.frame(main["wid"])
                    return (abs((px + pw // 2) - (mx + mw // 2)) <= 2
                            and abs((py + ph // 2) - (my + mh // 2)) <= 2)
                app.wait("the progress window centred on the main window", centred)
                app.wait_gone("the progress window", title="Importing Books")
                main = app.wait("the grid after the import",
                                lambda s: s.get("main") if s.get("main", {}).get("cells") else None)
                self.check_start(app)
                self.quit_with_ctrl_q(app)

    def test_a_moved_window_keeps_its_place_through_an_import(self):
        need_corpus(self)
        for screen in SCREENS:
            with self.subTest(screen=screen):
                app = App(self, catalogue=False, screen=screen).start()
                app.wait_grid(0)
                wid, frame = self.check_start(app)
                target = (300, 40)
                app.xdo("windowmove", "--sync", wid, str(target[0]), str(target[1]))
                moved = self.settled_frame(app, wid, lambda f: f[0] != frame[0])
                app.activate_main()
                # Add Books... with the path typed into the file chooser's name field.
                app.xdo("key", "--clearmodifiers", "ctrl+o")
                dialog = app.wait_window("the Add Books dialog", title="Add Books")
                app.focus(dialog["wid"])
                app.type_text(a_book())
                app.key("Return")
                app.wait_grid(1, what="the grid after the import")
                wid = app.main_window()["wid"]
                app.wait("the rebuilt window placed", lambda s: s.get("main", {}).get("placed"))
                self.settled_frame(app, wid, lambda f: self.inside(app, f) and f[:2] ==
                                   self.expected_start(app, f, moved[:2]))
                self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
