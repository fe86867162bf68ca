# SPDX-License-Identifier: GPL-3.0-or-later
"""Importing a whole folder given on the command line: the books under it, once each."""
import os
import shutil
import subprocess
import unittest

from journey import App, Journey, CORPUS, QUILLERY_CLI, TIMEOUT, need_corpus


def as_ordinary_user(test):
    """The command that runs a program held to file permissions: as root, the user nobody."""
    if os.geteuid() != 0:
        return []
    if not shutil.which("setpriv"):
        test.skipTest("running as root without setpriv: no ordinary user to meet permissions")
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def without_permission_overrides(test):
    """As root, the same user without the capabilities that pass over file permissions."""
    if os.geteuid() != 0:
        return []
    if not shutil.which("setpriv"):
        test.skipTest("running as root without setpriv: permissions cannot be made to apply")
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]


def stub(path, text=None):
    """A file named like a book; by default its bytes are its own path, so that no stub is
    another's copy (an identical file is taken for the book already imported)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(path if text is None else text)


class ImportFolderJourney(Journey):
    def test_a_folder_on_the_command_line_imports_the_books_under_it(self):
        need_corpus(self)
        app = App(self, catalogue=False)
        library = os.path.join(app.dir, "Library")
        books = {
            "Shelf/Deeper/Alice.EPUB": "epub/alice.epub",
            "Shelf/captain.CbZ": "cbz/Captain Science #001-cix.cbz",
            "Kindle/alice.mobi": "mobi/alice.mobi",
        }
        skipped = {
            ".hidden/other.epub": "epub/minimal-v2.epub",
            "Shelf/.dot.pdf": "pdf/pypdf-metadata.pdf",
            "__MACOSX/Shelf/again.epub": "epub/minimal-v2.epub",
        }
        for target, source in {**books, **skipped}.items():
            os.makedirs(os.path.dirname(os.path.join(library, target)), exist_ok=True)
            shutil.copyfile(os.path.join(CORPUS, source), os.path.join(library, target))
        with open(os.path.join(library, "Shelf", "notes.txt"), "w") as f:
            f.write("not a book")
        # A link back to the top: followed, the walk would never end.
        os.symlink(library, os.path.join(library, "Shelf", "Deeper", "loop"))

        app.start(library)
        app.wait_grid(3, 1, "the grid after the folder's import")
        app.wait_gone("the progress window", title="Importing Books")
        self.assertEqual(sorted(app.books("SELECT type FROM books")),
                         [("cbz",), ("epub",), ("mobi",)])
        self.quit_with_ctrl_q(app)
        self.assertEqual(app.count(), 3)

        # The same folder again with one more book: the three already there are passed over
        # without a word, the new one joins them.
        os.makedirs(os.path.join(library, "New"))
        shutil.copyfile(os.path.join(CORPUS, "epub/moby-dick.epub"),
                        os.path.join(library, "New", "moby.epub"))
        app.start(library)
        app.wait_grid(4, 1, "the grid after the second import")
        app.wait_gone("the progress window", title="Importing Books")
        self.assertEqual(app.windows(app.state(), title="Error!"), [])
        self.quit_with_ctrl_q(app)
        self.assertEqual(app.count(), 4)

    def test_the_command_line_names_what_a_folder_import_cannot_read(self):
        app = App(self, catalogue=False)
        user = as_ordinary_user(self)
        # The ordinary user writes the catalogue and reads the library.
        for d in (app.dir, app.data, os.path.dirname(app.db_path)):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o777)
        library = os.path.join(app.dir, "Library")
        # Eleven books: five plain, four in a folder the user may not open, two whose names
        # hold a line feed (one of them in a folder whose name does too).
        for name in ("a.epub", "b.pdf", "c.cbz", "d.mobi", "e.azw3", "Locked/f.epub",
                     "Locked/g.epub", "Locked/h.epub", "Locked/i.epub", "two\nlines.epub",
                     "New\nShelf/k.epub"):
            stub(os.path.join(library, name))
        locked = os.path.join(library, "Locked")
        os.chmod(locked, 0)
        self.addCleanup(os.chmod, locked, 0o755)

        r = subprocess.run([*user, QUILLERY_CLI, "--db", app.db_path, "import", library],
                           env=app.env, capture_output=True, text=True, timeout=TIMEOUT)
        lines = r.stderr.splitlines()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(lines[0], "Processing 7 file(s)...")
        self.assertIn(f"{locked}: folder not read: permission denied", lines)
        self.assertEqual(lines[-1], "Stored 7 of 8 Books; 0 already in the catalogue; 1 not read")

        # What is stored is what the user then sees.
        self.assertEqual(sorted(t for (t,) in app.books("SELECT title FROM books")),
                         ["a", "b", "c", "d", "e", "k", "two\nlines"])
        app.start()
        app.wait_grid(7, 1, "the grid of the seven books stored")
        self.quit_with_ctrl_q(app)

    def test_the_box_after_the_import_names_the_files_not_stored(self):
        need_corpus(self)
        app = App(self, catalogue=False)
        prefix = without_permission_overrides(self)
        library = os.path.join(app.dir, "Library")
        shutil.copyfile(os.path.join(CORPUS, "epub/alice.epub"),
                        os.path.join(app.dir, "alice.epub"))
        os.makedirs(library)
        shutil.move(os.path.join(app.dir, "alice.epub"), os.path.join(library, "alice.epub"))
        for i in range(25):
            path = os.path.join(library, f"Locked {i:02}.epub")
            stub(path)
            os.chmod(path, 0)

        app.start(library, prefix=prefix)
        box = app.wait_window("the box naming the files not stored", title="Not Imported")
        lines = box["text"].split("\n")
        self.assertEqual(lines[0], "25 file(s) could not be imported:")
        self.assertEqual(lines[1:21], [f"{library}/Locked {i:02}.epub: permission denied"
                                       for i in range(20)])
        self.assertEqual(lines[21:], ["and 5 more", ""])
        app.press(box, "Return")
        app.wait_gone("the box", title="Not Imported")
        app.wait_grid(1, 1, "the grid with the one book stored")
        self.assertEqual(app.count(), 1)
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
