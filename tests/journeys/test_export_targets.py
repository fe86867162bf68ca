# SPDX-License-Identifier: GPL-3.0-or-later
"""Exports and backups from quillery-cli to names that lead to the catalogue: refused, and the
catalogue keeps every book."""
import json
import os
import sqlite3
import unittest

from journey import App, Journey


class ExportTargetsJourney(Journey):
    def integrity(self, app):
        con = sqlite3.connect(f"file:{app.db_path}?mode=ro", uri=True, timeout=30)
        try:
            return con.execute("PRAGMA integrity_check").fetchone()[0]
        finally:
            con.close()

    def test_an_export_to_a_link_to_the_catalogue_is_refused(self):
        app = App(self)
        books = app.count()
        self.assertGreater(books, 0)
        exports = os.path.join(app.home, "exports")
        os.makedirs(exports)
        link_csv = os.path.join(exports, "books.csv")
        link_json = os.path.join(exports, "books.json")
        hard_csv = os.path.join(exports, "hard.csv")
        os.symlink(app.db_path, link_csv)
        os.symlink(app.db_path, link_json)
        os.link(app.db_path, hard_csv)
        size = os.path.getsize(app.db_path)
        reason = "That is the Book Catalog database itself.\n"

        for command, target, text in (
                ("export-csv", link_csv, f"Could not create file: {link_csv}\n{reason}"),
                ("export-json", link_json, f"Could not create file: {link_json}\n{reason}"),
                ("export-csv", hard_csv, f"Could not create file: {hard_csv}\n{reason}"),
                ("backup", link_csv,
                 f"Could not back up your Book Catalog database to:\n{link_csv}\n{reason}")):
            r = app.cli(command, target, check=False)
            self.assertEqual(r.returncode, 1, f"{command} {target}")
            self.assertEqual(r.stderr, text)
            self.assertEqual(r.stdout, "")

        # The catalogue is whole: every book, a sound file, the links still there.
        self.assertEqual(app.count(), books)
        self.assertEqual(self.integrity(app), "ok")
        self.assertGreaterEqual(os.path.getsize(app.db_path), size // 2)
        self.assertTrue(os.path.islink(link_csv))
        self.assertEqual(app.cli("info").stdout, f"Catalogue: {app.db_path}\nBooks: {books}\n")
        self.assertEqual([n for n in os.listdir(exports) if n.startswith(".qy_")], [])

        # An ordinary name beside them is written as before.
        target = os.path.join(exports, "catalogue.json")
        r = app.cli("export-json", target)
        self.assertTrue(r.stdout.startswith("Export Complete!\n"))
        with open(target, "rb") as f:
            data = f.read()
        self.assertEqual(len(json.loads(data.decode("utf-8-sig"))), books)


if __name__ == "__main__":
    unittest.main()
