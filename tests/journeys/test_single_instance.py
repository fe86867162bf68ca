# SPDX-License-Identifier: GPL-3.0-or-later
"""One running app per catalogue: a second start hands its books to the running one and ends;
another catalogue is an app of its own; a crashed run does not block the next; the command
line's own options work without a display."""
import os
import shutil
import signal
import subprocess
import unittest

from journey import App, Journey, CORPUS, QUILLERY, TIMEOUT, need_corpus


class SingleInstanceJourney(Journey):
    def second(self, app, *args, env=None):
        r = subprocess.run([QUILLERY, *args], env=env or app.env, cwd=app.home,
                           capture_output=True, text=True, timeout=TIMEOUT)
        return r

    def main_windows(self, app):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillery$"],
                           env=app.env, capture_output=True, text=True)
        return r.stdout.split()

    def a_new_book(self, app):
        # A PDF titled by its file name: a book the catalogue does not hold yet. A comment
        # after its end makes it another file than the corpus's, which the catalogue holds.
        path = os.path.join(app.dir, "Handed Over.pdf")
        shutil.copyfile(os.path.join(CORPUS, "pdf", "pypdf-missing_info.pdf"), path)
        with open(path, "ab") as f:
            f.write(b"\n% handed over\n")
        return path

    def test_a_second_start_hands_its_book_to_the_running_app(self):
        app, items, _ = self.start_on_grid(activate=False)
        book = self.a_new_book(app)
        # A relative path, as a shell passes it: the running app has another working folder.
        r = self.second(app, os.path.relpath(book, app.home))
        self.assertEqual(r.returncode, 0, r.stderr)
        app.wait_grid(items + 1, what="the handed-over book on the grid")
        self.assertEqual(app.books("SELECT COUNT(*) FROM books WHERE title='Handed Over'"),
                         [(1,)])
        self.assertEqual(len(self.main_windows(app)), 1, "one window on one catalogue")
        self.quit_with_ctrl_q(app)

    def test_a_book_handed_over_while_the_editor_is_open_waits_for_it_to_close(self):
        app = App(self).start()
        items = app.count()
        main = app.wait_grid(items)
        edited = main["cells"][0]["id"]
        app.click_cell(main, 0)
        editor = app.wait_window("the editor", cls="quillery::MetadataEditor")
        r = self.second(app, self.a_new_book(app))
        self.assertEqual(r.returncode, 0, r.stderr)
        # The edit in progress is neither closed under the user nor lost.
        app.focus(editor["wid"])
        app.click(editor["wid"], 300, 62)
        app.key("ctrl+a")
        app.type_text("Kept Through A Hand-Over")
        app.click_button(app.current(editor), "Save")
        app.wait_gone("the editor", cls="quillery::MetadataEditor")
        app.wait_grid(items + 1, what="the handed-over book on the grid after the save")
        self.assertEqual(app.books(f"SELECT title FROM books WHERE id={edited}"),
                         [("Kept Through A Hand-Over",)])
        self.assertEqual(app.books("SELECT COUNT(*) FROM books WHERE title='Handed Over'"),
                         [(1,)])
        self.quit_with_ctrl_q(app)

    def test_a_second_start_without_files_only_raises_the_window(self):
        app, items, _ = self.start_on_grid(activate=False)
        self.assertEqual(self.second(app).returncode, 0)
        self.assertEqual(len(self.main_windows(app)), 1)
        self.assertEqual(app.count(), items)
        self.quit_with_ctrl_q(app)

    def test_nothing_importable_says_so(self):
        app, items, _ = self.start_on_grid(activate=False)
        notes = os.path.join(app.dir, "notes.txt")
        with open(notes, "w") as f:
            f.write("not a book\n")
        self.assertEqual(self.second(app, notes).returncode, 0)
        box = app.wait_window("the box about the files", cls="QMessageBox", title="Error!")
        self.assertIn("None of the files is an EPUB, MOBI, AZW3, PDF or CBZ book", box["text"])
        self.assertIn("notes.txt", box["text"])
        app.click_button(box, "OK")
        app.wait_gone("the box", cls="QMessageBox")
        self.assertEqual(app.count(), items)
        self.quit_with_ctrl_q(app)

    def test_another_catalogue_is_another_app_and_a_crash_blocks_nothing(self):
        app, items, _ = self.start_on_grid(activate=False)
        other_db = os.path.join(app.dir, "other.db")
        other = subprocess.Popen([QUILLERY, "--db", other_db], env=dict(
            app.env, QUILLERY_JOURNEY_STATE=os.path.join(app.dir, "other.json")),
            cwd=app.home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: other.poll() is None and (other.kill(), other.wait()))
        app.wait("a second window, on the other catalogue",
                 lambda s: len(self.main_windows(app)) == 2)
        self.assertIsNone(other.poll())
        self.assertTrue(os.path.exists(other_db))
        other.send_signal(signal.SIGTERM)
        self.assertEqual(other.wait(TIMEOUT), 0)

        # A run killed outright leaves its socket behind; the next start takes its place.
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait()
        app.start()
        app.wait_grid(items, what="the grid of the start after a crash")
        self.quit_with_ctrl_q(app)

    def test_help_and_version_need_no_display(self):
        app = App(self, catalogue=False)
        env = {k: v for k, v in app.env.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
        r = self.second(app, "--help", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("--db <PATH>", r.stdout)
        r = self.second(app, "--version", env=env)
        version = os.environ.get("QUILLERY_VERSION", "1.02")
        self.assertEqual((r.returncode, r.stdout), (0, f"quillery {version}\n"))
        r = self.second(app, "--no-such-option", env=env)
        self.assertEqual(r.returncode, 2)
        self.assertIn("Usage: quillery", r.stderr)
        self.assertFalse(os.path.exists(app.db_path), "no catalogue made for a usage message")


if __name__ == "__main__":
    unittest.main()
