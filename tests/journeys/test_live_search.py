# SPDX-License-Identifier: GPL-3.0-or-later
"""Typing a rare search on a large catalogue: the field takes every key while the worker
searches, and the grid ends with the plain query's list for the whole text."""
import random
import sqlite3
import time
import unittest

from journey import App, Journey

# The searched columns as the plain query tests them, with the weight of a word and of the whole
# text (for the ASCII texts below, Python's LIKE and LOWER compare as the app's do).
COLUMNS = [
    ("LOWER(title) LIKE LOWER('%{}%')", "3.0", "4.0"),
    ("LOWER(author) LIKE LOWER('%{}%')", "2.5", "3.5"),
    ("LOWER(description) LIKE LOWER('%{}%')", "3.0", "3.0"),
    ("LOWER(tags) LIKE LOWER('%{}%')", "3.5", "3.5"),
    ("LOWER(genre) LIKE LOWER('%{}%')", "1.5", None),
    ("LOWER(isbn) LIKE LOWER('%{}%')", "1.5", None),
    ("strftime('%Y', date) LIKE ('%{}%')", "1.5", None),
    ("LOWER(identifier) LIKE LOWER('%{}%')", "1.0", None),
    ("LOWER(language) LIKE LOWER('%{}%')", "1.0", None),
    ("LOWER(rights) LIKE LOWER('%{}%')", "1.0", None),
    ("LOWER(notes) LIKE LOWER('%{}%')", "0.5", None),
]


def plain_query(text):
    """The search's own SQL for a normalised ASCII text: the ids in its order."""
    q = lambda s: s.replace("'", "''")
    words = [w for w in text.split(" ") if w]
    score = " + ".join("(" + " + ".join(f"(CASE WHEN {c.format(q(w))} THEN {ww} ELSE 0 END)"
                                         for c, ww, _ in COLUMNS) + ")" for w in words)
    score += "".join(f" + (CASE WHEN {c.format(q(text))} THEN {pw} ELSE 0 END)"
                     for c, _, pw in COLUMNS if pw)
    cond = " AND ".join("(" + " OR ".join(c.format(q(w)) for c, _, _ in COLUMNS) + ")"
                        for w in words)
    cond = f"({cond}) OR (" + " OR ".join(c.format(q(text)) for c, _, pw in COLUMNS if pw) + ")"
    return (f"SELECT id, ({score}) AS score FROM books WHERE {cond} "
            "ORDER BY score DESC, title ASC LIMIT 200")


def fill(db_path, rows):
    """Rows inserted directly, as another program would: common words, a few rare pairs of
    common letters (yu, zz, qx, o'), unique titles."""
    rng = random.Random(24)
    common = ["the", "of", "story", "river", "summer", "journey", "night", "garden", "house",
              "letters", "winter", "family", "stone", "queen", "fire", "secret"]
    rare = ["yurt", "jazz", "qx-7", "o'clock", "bayou", "puzzle"]

    def words(n):
        return " ".join(rare[rng.randrange(len(rare))] if rng.randrange(300) == 0
                        else common[rng.randrange(len(common))] for _ in range(n))

    con = sqlite3.connect(db_path)
    con.executemany(
        "INSERT INTO books (type, title, author, description, genre, language, date) "
        "VALUES ('epub', ?, ?, ?, 'Fiction', 'English', '2001-01-01')",
        ((f"{words(3)} {i}", f"{words(1).title()} Writer", words(40)) for i in range(rows)))
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


class LiveSearchJourney(Journey):
    def test_typing_a_rare_search_on_a_large_catalogue(self):
        app = App(self)
        fill(app.db_path, 30000)
        total = app.count()
        app.start()
        app.wait_grid(total)
        app.activate_main()
        # Texts that narrow to a rare pair, one that matches nothing, and a common one.
        for text in ["yurt o'c", "qx", "zzq", "the ri"]:
            app.key("ctrl+a", "BackSpace")
            app.wait("an empty field and the whole catalogue", lambda s: s.get("main") if s.get(
                "main", {}).get("search") == "" and not s["main"].get("searching") else None)
            began = int(time.time() * 1000)
            for n in range(1, len(text) + 1):
                app.xdo("type", "--clearmodifiers", "--delay", "0", text[n - 1])
                # The field shows each key as it is typed, whatever the worker is doing.
                app.wait(f"«{text[:n]}» in the field", lambda s: s.get("main", {}).get(
                    "search") == text[:n])
            main = app.wait(f"the list for «{text}»", lambda s: s.get("main") if s.get(
                "main", {}).get("search") == text and not s["main"].get("searching") else None)
            expected = [r[0] for r in app.books(plain_query(text))]
            self.assertEqual(main["shownIds"], expected, text)
            self.assertEqual([c["id"] for c in main["cells"]], expected[:15], text)
            status = "No items found" if not expected else \
                f"{len(expected)} item(s) found \u2022 Viewing page 1 / {(len(expected) + 14) // 15}"
            self.assertEqual(main["status"], status)
            # Bounded, loosely: the window kept answering (a frozen one stalls for seconds).
            # (The stalls noted from the first key on; the start-up's are not the search's.)
            worst = max([e["ms"] for e in app.state()["stall"]["recent"] if e["at"] >= began]
                        or [0])
            self.assertLess(worst, 3000, f"the window stalled {worst} ms while «{text}» was "
                            "typed")
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
