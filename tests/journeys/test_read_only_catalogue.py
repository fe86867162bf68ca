# SPDX-License-Identifier: GPL-3.0-or-later
"""A catalogue that cannot be written (a read-only folder, a read-only or full disk) opens for
reading only: the app says so once, lists, searches, exports and backs it up elsewhere, and a
Save says why it failed; quillery-cli reads it the same way. The file is left as it was."""
import csv
import io
import os
import shutil
import sqlite3
import subprocess
import unittest

from journey import QUILLERY_CLI, App, Journey

TITLE = "Open for Reading Only"
SEARCHED = "the"


def mount(*args):
    return subprocess.run(["mount", *args], capture_output=True).returncode == 0


class ReadOnlyCatalogueJourney(Journey):
    def make_unwritable(self, app, why):
        """Makes the catalogue's folder, disk or file unwritable; returns the reason the app
        gives and the prefix that runs a program under it."""
        folder = os.path.dirname(app.db_path)
        if why == "folder":
            prefix = []
            if os.geteuid() == 0:
                if not shutil.which("setpriv"):
                    self.skipTest("running as root without setpriv: permissions cannot apply")
                # Root without the capabilities that pass over file permissions.
                prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
            os.chmod(app.db_path, 0o444)
            os.chmod(folder, 0o555)
            self.addCleanup(os.chmod, folder, 0o755)
            return "the file is read-only", prefix
        if os.geteuid() != 0:
            self.skipTest(f"a {why} disk needs root to mount a tmpfs; not tried")
        held = os.path.join(app.dir, "held.db")
        shutil.move(app.db_path, held)
        if not mount("-t", "tmpfs", "-o", "size=2m", "tmpfs", folder):
            shutil.move(held, app.db_path)
            self.skipTest("no tmpfs could be mounted here; not tried")
        self.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True)
        shutil.copyfile(held, app.db_path)
        if why == "read-only":
            self.assertTrue(mount("-o", "remount,ro", folder))
            return "its disk is read-only", []
        with open(os.path.join(folder, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"x" * 65536)
                    f.flush()
            except OSError:
                pass
        return "the disk is full", []

    def cli(self, app, prefix, *args):
        return subprocess.run([*prefix, QUILLERY_CLI, "--db", app.db_path, *args], env=app.env,
                              capture_output=True, text=True, timeout=300)

    def check(self, why):
        app = App(self)
        items = app.count()
        expected = [r[0] for r in app.books("SELECT id FROM books")]
        reason, prefix = self.make_unwritable(app, why)
        with open(app.db_path, "rb") as f:
            stored = f.read()

        # The command line reads it as it stands, and a write says why it cannot be made.
        r = self.cli(app, prefix, "info")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"Books: {items}", r.stdout)
        r = self.cli(app, prefix, "search", SEARCHED)
        self.assertEqual(r.returncode, 0, r.stderr)
        found = len(r.stdout.splitlines())
        self.assertGreater(found, 0)
        self.assertLess(found, items)
        r = self.cli(app, prefix, "delete", str(expected[0]))
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"cannot be written ({reason}); it is open for reading only", r.stderr)

        app.start(prefix=prefix)
        box = app.wait_window("the notice", cls="QMessageBox", title=TITLE)
        self.assertEqual(box["text"],
                         f"The catalogue {app.db_path} cannot be written ({reason}); it is open "
                         "for reading only. You can browse, search, export and back it up; "
                         "importing, editing and deleting books will fail until it can be "
                         "written again.\n")
        app.click_button(box, "OK")
        main = app.wait_grid(items)
        app.activate_main()

        # Search, then the whole list again.
        app.click_in_main(100, 33)
        app.type_text(SEARCHED)
        app.wait_grid(found, 1, "the books found")
        app.key("ctrl+a")
        app.key("BackSpace")
        main = app.wait_grid(items, 1, "the whole list again")

        # Export and backup to another folder.
        exports = os.path.join(app.home, "exports")
        os.makedirs(exports)
        app.save_through_dialog("Export Book Collection to CSV...",
                                os.path.join(exports, "books.csv"))
        box = app.wait_window("the export's message", cls="QMessageBox",
                              title="Export Complete!")
        app.click_button(box, "OK")
        with open(os.path.join(exports, "books.csv"), encoding="utf-8-sig", newline="") as f:
            self.assertEqual(len(list(csv.reader(f))), items + 1)
        copy = os.path.join(exports, "copy.db")
        app.save_through_dialog("Export the Book Collection Database...", copy)
        box = app.wait_window("the backup's message", cls="QMessageBox", title="Success!")
        app.click_button(box, "OK")
        con = sqlite3.connect(copy)
        self.assertEqual(con.execute("SELECT COUNT(*) FROM books").fetchone()[0], items)
        con.close()

        # A Save fails, saying why, and the user's values stay in the editor.
        app.activate_main()
        app.click_cell(main, 0)
        editor = app.wait_window("the editor", cls="quillery::MetadataEditor")
        app.replace_text(editor, "Never Stored")
        app.click_button(editor, "Save")
        box = app.wait_window("the error box", cls="QMessageBox", title="Error!")
        self.assertIn(f"the catalogue is open for reading only ({reason})", box["text"])
        app.click_button(box, "OK")
        app.wait_gone("the error box", cls="QMessageBox", title="Error!")
        self.assertTrue(app.windows(app.state(), cls="quillery::MetadataEditor"))
        app.click_button(app.wait_window("the editor", cls="quillery::MetadataEditor"), "Cancel")
        app.wait_gone("the editor", cls="quillery::MetadataEditor")

        # Said once: no second notice on the way.
        self.assertFalse(app.windows(app.state(), title=TITLE))
        self.quit_with_ctrl_q(app)
        with open(app.db_path, "rb") as f:
            self.assertTrue(f.read() == stored, "the catalogue file was changed")

    def test_read_only_folder(self):
        self.check("folder")

    def test_read_only_disk(self):
        self.check("read-only")

    def test_full_disk(self):
        self.check("full")


if __name__ == "__main__":
    unittest.main()
