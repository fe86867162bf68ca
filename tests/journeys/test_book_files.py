# SPDX-License-Identifier: GPL-3.0-or-later
"""Each book's file: opened and shown from the editor, checked after a move and a deletion,
and the remembered folders rescanned for a new book."""
import os
import shutil
import unittest
import urllib.parse

from journey import App, Journey, CORPUS, need_corpus


def file_url(path):
    """The file URL the app hands over: every byte but the unreserved ones and "/" encoded."""
    return "file://" + urllib.parse.quote(os.fsencode(path), safe="/")


class BookFilesJourney(Journey):
    def library(self, app, books):
        need_corpus(self)
        root = os.path.join(app.dir, "Library")
        for target, source in books.items():
            path = os.path.join(os.fsencode(root), os.fsencode(target))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(os.path.join(CORPUS, source), path)
        return root

    def import_library(self, app, root, items):
        app.start(root)
        main = app.wait_grid(items, 1, "the grid after the library's import")
        app.wait_gone("the progress window", title="Importing Books")
        return main

    def box(self, app, title):
        return app.wait_window(f"the «{title}» box", cls="QMessageBox", title=title)

    def dismiss(self, app, box):
        app.click_button(box, "OK")
        app.wait_gone(f"the «{box['title']}» box", cls="QMessageBox", title=box["title"])

    def test_open_book_and_show_in_folder_hand_the_file_to_the_desktop(self):
        app = App(self, catalogue=False)
        # A folder name with a space and a file name that is not UTF-8: both must reach the
        # desktop as the bytes on disk.
        name = b"Caf\xe9 #1.epub"
        root = self.library(app, {os.path.join(b"Shelf One", name): "epub/alice.epub"})
        book = os.path.join(os.fsencode(root), b"Shelf One", name)
        folder = os.path.dirname(book)
        opened = app.record_desktop_handler()
        app.session_bus()  # nothing on it answers for the file manager yet

        main = self.import_library(app, root, 1)
        app.click_cell(main, 0)
        editor = app.wait_window("the editor", cls="quillery::MetadataEditor")
        buttons = {b["text"]: b for b in editor["pushButtons"]}
        for text in ("Open Book", "Show in Folder"):
            self.assertTrue(buttons[text]["enabled"], buttons[text])
            # In the band left of Cancel and Save.
            self.assertLess(buttons[text]["x"], buttons["Cancel"]["x"])
            self.assertEqual(buttons[text]["y"], buttons["Cancel"]["y"])

        app.click_button(editor, "Open Book")
        app.wait_for("xdg-open with the book", lambda: app.log_lines(opened) == [file_url(book)])

        # No file manager on the bus: the folder itself goes to the desktop's handler.
        app.click_button(editor, "Show in Folder")
        app.wait_for("xdg-open with the folder",
                     lambda: app.log_lines(opened) == [file_url(book), file_url(folder)])

        shown = app.start_file_manager()
        app.click_button(editor, "Show in Folder")
        app.wait_for("the file manager asked to show the book",
                     lambda: app.log_lines(shown) == ["ShowItems " + file_url(book)])
        self.assertEqual(len(app.log_lines(opened)), 2, "the folder was opened as well")

        # The file gone: either button says so, and nothing is handed on.
        os.remove(book)
        for text in ("Open Book", "Show in Folder"):
            app.click_button(editor, text)
            box = self.box(app, "Error!")
            self.assertEqual(box["text"], "The book file could not be found:\n" +
                             os.fsdecode(book).encode("utf-8", "surrogateescape")
                             .decode("utf-8", "replace") + "\n")
            self.dismiss(app, box)
        self.assertEqual(len(app.log_lines(opened)), 2)
        self.assertEqual(len(app.log_lines(shown)), 1)
        app.click_button(app.current(editor), "Cancel")
        app.wait_gone("the editor", cls="quillery::MetadataEditor")
        self.quit_with_ctrl_q(app)
        self.assertEqual(app.count(), 1)

    def test_check_book_files_after_one_was_moved_and_another_deleted(self):
        app = App(self, catalogue=False)
        root = self.library(app, {
            "Shelf/alice.epub": "epub/alice.epub",
            "Shelf/captain.cbz": "cbz/Captain Science #001-cix.cbz",
            "childrens.epub": "epub/childrens-literature.epub",
        })
        self.import_library(app, root, 3)
        # Moved to another folder under the imported one, and deleted.
        os.makedirs(os.path.join(root, "Comics"))
        os.rename(os.path.join(root, "Shelf/captain.cbz"), os.path.join(root, "Comics/captain.cbz"))
        os.remove(os.path.join(root, "childrens.epub"))

        app.activate_main()
        app.choose_menu_item("Housekeeping", "Check Book Files...")
        box = self.box(app, "Check Book Files")
        self.assertTrue(box["text"].startswith(
            "Checked 3 book file(s):\n1 found unchanged\n0 changed since import\n1 missing\n"
            "1 relinked (moved)\n0 without a record\n\nMissing:\n"), box["text"])
        self.assertIn(os.path.join(root, "childrens.epub"), box["text"])
        self.assertEqual(app.windows(app.state(), title="Checking Book Files"), [])
        self.dismiss(app, box)
        main = app.wait_grid(3)
        self.assertTrue(main["enabled"])
        self.quit_with_ctrl_q(app)

        # Nothing left the catalogue; the moved book's record follows its file.
        self.assertEqual(app.count(), 3)
        (comic,), = app.books("SELECT id FROM books WHERE type='cbz'")
        shown = app.cli("show", str(comic)).stdout
        self.assertIn("file: " + os.path.join(root, "Comics/captain.cbz"), shown)
        # The check from the command line agrees: one still missing, nothing to relink.
        r = app.cli("check", check=False)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("2 found, 0 changed, 1 missing, 0 relinked, 0 without a record", r.stdout)

    def test_rescan_folders_imports_a_book_added_to_an_imported_folder(self):
        app = App(self, catalogue=False)
        root = self.library(app, {"Shelf/alice.epub": "epub/alice.epub"})
        self.import_library(app, root, 1)
        os.makedirs(os.path.join(root, "New"))
        shutil.copyfile(os.path.join(CORPUS, "epub/moby-dick.epub"),
                        os.path.join(root, "New/moby.epub"))

        app.activate_main()
        app.choose_menu_item("Housekeeping", "Rescan Folders")
        app.wait_grid(2, 1, "the grid after the rescan")
        app.wait_gone("the progress window", title="Importing Books")
        self.assertEqual(app.windows(app.state(), title="Error!"), [])

        # A second rescan finds nothing new and says so.
        app.activate_main()
        app.choose_menu_item("Housekeeping", "Rescan Folders")
        box = self.box(app, "Rescan Folders")
        self.assertIn("Nothing new in the folders you added books from: all 2 book file(s) "
                      "there are already in the catalogue.", box.get("text", ""))
        self.dismiss(app, box)
        app.wait_grid(2, 1, "the grid after the second rescan")
        self.quit_with_ctrl_q(app)
        self.assertEqual(app.count(), 2)


if __name__ == "__main__":
    unittest.main()
