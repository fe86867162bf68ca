"""Importing a whole folder given on the command line: the books under it, once each."""
import os
import shutil
import unittest

from journey import App, Journey, CORPUS, need_corpus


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


if __name__ == "__main__":
    unittest.main()
