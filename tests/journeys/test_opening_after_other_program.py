# SPDX-License-Identifier: GPL-3.0-or-later
"""Opening a catalogue that another program (sqlite3, as a process) changed while the app was
closed, and changing it again while the app is open: the window appears at once with every book,
and a search finds the other program's new rows and no longer finds the deleted one."""
import subprocess
import unittest

from journey import App, Journey, status_text


def sqlite3_process(path, sql):
    subprocess.run(["sqlite3", path, sql], check=True, capture_output=True, timeout=60)


class OpeningAfterOtherProgramJourney(Journey):
    def search(self, app, text, expected_titles):
        """Types the text into the search field and waits for exactly those books."""
        app.activate_main()
        app.click_in_main(120, 32)
        app.key("ctrl+a")
        app.type_text(text)

        def found(s):
            m = s.get("main")
            if not m or m.get("search") != text:
                return None
            cells = m.get("cells", [])
            if m.get("status") != status_text(len(expected_titles), 1):
                return None
            if sorted(c["tip"].split("\n")[0] for c in cells) != sorted(expected_titles):
                return None
            return m
        return app.wait(f"the search «{text}» finding {expected_titles}", found)

    def test_the_window_comes_at_once_and_search_finds_the_new_rows(self):
        app = App(self)
        victim = app.books("SELECT id, title FROM books ORDER BY id LIMIT 1")[0]
        sqlite3_process(app.db_path,
                        "INSERT INTO books(type, title, author) VALUES "
                        "('epub', 'Qzvjourney Foreign Book', 'Other Program');"
                        f"DELETE FROM books WHERE id = {victim[0]};")
        items = app.count()
        app.start()
        main = app.wait_grid(items)
        self.assertTrue(main["enabled"])
        self.search(app, "qzvjourney", ["Qzvjourney Foreign Book"])

        # While the app is open: another row, and a rename.
        sqlite3_process(app.db_path,
                        "INSERT INTO books(type, title, author) VALUES "
                        "('pdf', 'Qzvjourney While Open', 'Other Program');"
                        "UPDATE books SET title = 'Qzvjourney Renamed' WHERE title = "
                        "'Qzvjourney Foreign Book';")
        self.search(app, "qzvjourney", ["Qzvjourney Renamed", "Qzvjourney While Open"])
        self.search(app, "qzvjourney foreign", [])
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
