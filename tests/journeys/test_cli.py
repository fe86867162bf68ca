# SPDX-License-Identifier: GPL-3.0-or-later
"""quillery-cli as a script or a person meets it: help and version on standard output, one-line
usage errors that name the wrong word, the exit statuses the README and the man page give, no
catalogue touched by a command line that is wrong or made by any command but import, and "-" as
standard output for the exports."""
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from journey import CATALOGUE, DB_NAME, QUILLERY_CLI, TIMEOUT, VERSION, need_corpus

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


class Cli:
    """quillery-cli with a HOME and XDG folders of its own (nothing in them at first)."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="cli-journey-")
        test.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.home = os.path.join(self.dir, "home")
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.data,
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"), LANG="C.UTF-8",
                        LC_ALL="C.UTF-8")
        self.default_db = os.path.join(self.data, "Quillery", DB_NAME)

    def run(self, *args, stdin=b"", stdout=subprocess.PIPE, text=True):
        return subprocess.run([QUILLERY_CLI, *args], env=self.env, cwd=self.home,
                              input=stdin.decode() if text else stdin, stdout=stdout,
                              stderr=subprocess.PIPE, text=text, timeout=TIMEOUT * 5)

    def catalogue(self):
        """A copy of the journeys' catalogue (every corpus book), checkpointed."""
        path = os.path.join(self.dir, "books.db")
        shutil.copyfile(CATALOGUE, path)
        return path

    def files(self):
        """Every file under the temporary folder but the catalogue copy's own."""
        found = []
        for root, _, names in os.walk(self.dir):
            found += [os.path.relpath(os.path.join(root, n), self.dir) for n in names]
        return sorted(found)


def help_commands(text):
    """The command names of the overview's "commands:" block."""
    block = text.split("\ncommands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in block.splitlines()]


class CliConventionsJourney(unittest.TestCase):
    maxDiff = None

    def test_help_and_version_go_to_standard_output_with_status_0(self):
        cli = Cli(self)
        for flag in ("--help", "-h"):
            r = cli.run(flag)
            self.assertEqual((r.returncode, r.stderr), (0, ""), flag)
            self.assertTrue(r.stdout.startswith("usage: quillery-cli [--db PATH] COMMAND"), r.stdout)
            self.assertIn("exit status: 0 success, 1 failure, 2 usage error", r.stdout)
        overview = cli.run("--help").stdout
        # --help wins wherever the global options stand, and even before a command.
        self.assertEqual(cli.run("--db", "x.db", "--help").stdout, overview)

        r = cli.run("--version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"quillery-cli {VERSION}\n", ""))
        self.assertRegex(r.stdout, r"^quillery-cli \d+\.\d+\n$")

        # Every command has its own help, with its usage line first.
        commands = help_commands(overview)
        self.assertIn("import", commands)
        self.assertIn("export-csv", commands)
        for command in commands:
            for flag in ("--help", "-h"):
                r = cli.run(command, flag)
                self.assertEqual((r.returncode, r.stderr), (0, ""), f"{command} {flag}")
                self.assertTrue(
                    r.stdout.startswith(f"usage: quillery-cli [--db PATH] {command}"), r.stdout)
                self.assertNotEqual(r.stdout, overview)
        # Also after other arguments; but after "--" it is an argument like any other.
        self.assertTrue(cli.run("list", "--json", "--help").stdout.startswith(
            "usage: quillery-cli [--db PATH] list"))
        # Nothing asked: the overview on standard error, a usage error.
        r = cli.run()
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, overview)
        # Help touches no catalogue.
        self.assertEqual(cli.files(), [])

        r = cli.run("import", "--", "--help")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("--help: ", r.stderr)

    # (arguments, the one line on standard error)
    USAGE_ERRORS = [
        (["lst"], "quillery-cli: unknown command 'lst'; see 'quillery-cli --help'"),
        (["--colour"], "quillery-cli: unknown option '--colour'; see 'quillery-cli --help'"),
        (["--db"], "quillery-cli: --db needs the path of a catalogue file; see 'quillery-cli --help'"),
        (["--db="], "quillery-cli: --db needs the path of a catalogue file; see 'quillery-cli --help'"),
        (["info", "now"], "quillery-cli info: unexpected argument 'now'; see 'quillery-cli info --help'"),
        (["import"], "quillery-cli import: what to import? give files or folders, or -; "
                     "see 'quillery-cli import --help'"),
        (["import", "-r", "x"], "quillery-cli import: unknown option '-r'; see 'quillery-cli import --help'"),
        (["import", "-", "-"], "quillery-cli import: '-' reads standard input once; give it once; "
                               "see 'quillery-cli import --help'"),
        (["show"], "quillery-cli show: which book? give its id; see 'quillery-cli show --help'"),
        (["show", "x1"], "quillery-cli show: 'x1' is not a book id; see 'quillery-cli show --help'"),
        (["show", "-3"], "quillery-cli show: '-3' is not a book id; see 'quillery-cli show --help'"),
        (["show", "1", "2"], "quillery-cli show: unexpected argument '2'; see 'quillery-cli show --help'"),
        (["show", "1", "--xml"], "quillery-cli show: unknown option '--xml'; see 'quillery-cli show --help'"),
        (["list", "--sort", "7"], "quillery-cli list: --sort takes a sort order from 1 to 6, not '7'; "
                                  "see 'quillery-cli list --help'"),
        (["list", "--sort"], "quillery-cli list: --sort needs a sort order from 1 to 6; "
                             "see 'quillery-cli list --help'"),
        (["list", "--type", "txt"], "quillery-cli list: --type takes epub, mobi, azw3, cbz or pdf, "
                                    "not 'txt'; see 'quillery-cli list --help'"),
        (["list", "--facet", "colour", "red"],
         "quillery-cli list: --facet takes genre, publisher, author or rating, not 'colour'; "
         "see 'quillery-cli list --help'"),
        (["list", "--facet", "genre"],
         "quillery-cli list: --facet needs a kind (genre, publisher, author or rating) and a value; "
         "see 'quillery-cli list --help'"),
        (["list", "all"], "quillery-cli list: unexpected argument 'all'; see 'quillery-cli list --help'"),
        (["search"], "quillery-cli search: what to search for? give the text; "
                     "see 'quillery-cli search --help'"),
        (["search", "--json"], "quillery-cli search: what to search for? give the text; "
                               "see 'quillery-cli search --help'"),
        (["search", "-x", "word"], "quillery-cli search: unknown option '-x'; "
                                   "see 'quillery-cli search --help'"),
        (["export-csv"], "quillery-cli export-csv: where to? give the file's path; "
                         "see 'quillery-cli export-csv --help'"),
        (["export-json", "a.json", "b.json"], "quillery-cli export-json: unexpected argument "
                                              "'b.json'; see 'quillery-cli export-json --help'"),
        (["export-json", "--pretty"], "quillery-cli export-json: unknown option '--pretty'; "
                                      "see 'quillery-cli export-json --help'"),
        (["export-csv", ""], "quillery-cli export-csv: the file's path is empty; "
                             "see 'quillery-cli export-csv --help'"),
        (["backup", "-"], "quillery-cli backup: a backup is written to a file: give its path, not "
                          "'-'; see 'quillery-cli backup --help'"),
        (["delete"], "quillery-cli delete: which book? give its id; see 'quillery-cli delete --help'"),
        (["delete", "one"], "quillery-cli delete: 'one' is not a book id; "
                            "see 'quillery-cli delete --help'"),
        (["delete", "1", "2"], "quillery-cli delete: unexpected argument '2'; "
                               "see 'quillery-cli delete --help'"),
        (["clear"], "quillery-cli clear: this deletes every book, so it asks for --yes; "
                    "see 'quillery-cli clear --help'"),
        (["clear", "--yes", "now"], "quillery-cli clear: unexpected argument 'now'; "
                                    "see 'quillery-cli clear --help'"),
        (["stats", "--xml"], "quillery-cli stats: unknown option '--xml'; "
                             "see 'quillery-cli stats --help'"),
        (["open"], "quillery-cli open: which book? give its id; see 'quillery-cli open --help'"),
        (["open", "1st"], "quillery-cli open: '1st' is not a book id; see 'quillery-cli open --help'"),
        (["open", "1", "2"], "quillery-cli open: unexpected argument '2'; "
                             "see 'quillery-cli open --help'"),
        (["check", "--relink"], "quillery-cli check: --relink needs one folder or more; "
                                "see 'quillery-cli check --help'"),
        (["check", "--relink", "/no/such/folder"],
         "quillery-cli check: --relink takes folders; not a folder: /no/such/folder; "
         "see 'quillery-cli check --help'"),
        (["check", "--fix"], "quillery-cli check: unknown option '--fix'; "
                             "see 'quillery-cli check --help'"),
        (["check", "all"], "quillery-cli check: unexpected argument 'all'; "
                           "see 'quillery-cli check --help'"),
        (["rescan", "now"], "quillery-cli rescan: unexpected argument 'now'; "
                            "see 'quillery-cli rescan --help'"),
        (["rescan", "--all"], "quillery-cli rescan: unknown option '--all'; "
                              "see 'quillery-cli rescan --help'"),
    ]

    def check_usage_errors(self, cli, prefix):
        for args, line in self.USAGE_ERRORS:
            r = cli.run(*prefix, *args, stdin=b"/no/such/book.epub\n")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", line + "\n"), args)

    def test_a_usage_error_names_the_word_and_touches_no_catalogue(self):
        cli = Cli(self)
        # Neither the app's own catalogue nor its folder comes to be.
        self.check_usage_errors(cli, [])
        self.assertEqual(cli.files(), [])
        missing = os.path.join(cli.dir, "missing.db")
        self.check_usage_errors(cli, ["--db", missing])
        self.assertEqual(cli.files(), [])

    def test_a_usage_error_leaves_a_catalogue_byte_for_byte(self):
        need_corpus(self)
        cli = Cli(self)
        db = cli.catalogue()
        with open(db, "rb") as f:
            before = f.read()
        stamp = os.stat(db).st_mtime_ns
        self.check_usage_errors(cli, ["--db", db])
        with open(db, "rb") as f:
            self.assertTrue(f.read() == before, "the catalogue changed")
        self.assertEqual(os.stat(db).st_mtime_ns, stamp)
        self.assertEqual(cli.files(), ["books.db"])

    def test_only_import_makes_a_catalogue(self):
        cli = Cli(self)
        backup = os.path.join(cli.dir, "copy.db")
        for db_args, where in (([], cli.default_db),
                               (["--db", os.path.join(cli.dir, "new.db")],
                                os.path.join(cli.dir, "new.db"))):
            for args in (["info"], ["show", "1"], ["list"], ["search", "word"],
                         ["export-csv", os.path.join(cli.dir, "out.csv")], ["export-json", "-"],
                         ["backup", backup], ["delete", "1"], ["clear", "--yes"], ["stats"],
                         ["open", "1"], ["check"], ["check", "--json", "--relink", cli.home],
                         ["rescan"]):
                r = cli.run(*db_args, *args)
                self.assertEqual(r.returncode, 1, args)
                self.assertEqual(r.stdout, "", args)
                self.assertIn(f"no catalogue at {where}", r.stderr, args)
                self.assertEqual(cli.files(), [], args)
        # Not even the app's catalogue folder was made.
        self.assertFalse(os.path.exists(cli.data))

        # An import makes one, even of nothing.
        r = cli.run("import", "-", stdin=b"")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(cli.default_db))
        r = cli.run("info")
        self.assertEqual((r.returncode, r.stdout),
                         (0, f"Catalogue: {cli.default_db}\nBooks: 0\n"))

    def test_the_exit_statuses_are_those_the_readme_and_the_man_page_give(self):
        need_corpus(self)
        cli = Cli(self)
        db = cli.catalogue()
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = dict(re.findall(r"^\s*\| (\d) \| (.+?) \|$", f.read(), re.M))
        with open(os.path.join(SOURCE, "docs", "man", "quillery-cli.1"), encoding="utf-8") as f:
            man = f.read().split(".SH EXIT STATUS\n", 1)[1].split(".SH ", 1)[0]
        self.assertEqual(re.findall(r"^\.B (\d)$", man, re.M), ["0", "1", "2"])
        self.assertEqual(sorted(readme), ["0", "1", "2"])
        self.assertIn("success", readme["0"])
        self.assertIn("failure", readme["1"])
        self.assertIn("usage error", readme["2"])
        # A case of each cause the table names.
        missing_book = os.path.join(cli.dir, "gone.epub")
        cases = [
            (0, ["--db", db, "info"]),
            (0, ["--db", db, "list", "--type", "epub", "--json"]),
            (1, ["--db", os.path.join(cli.dir, "none.db"), "info"]),  # no catalogue
            (1, ["--db", db, "show", "987654321"]),  # a book not found
            (1, ["--db", db, "delete", "987654321"]),
            (1, ["--db", db, "import", missing_book]),  # a file not read
            (2, ["--db", db, "lst"]),  # a usage error
            (2, ["--db", db, "list", "--sort", "0"]),
        ]
        for status, args in cases:
            r = cli.run(*args)
            self.assertEqual(r.returncode, status, f"{args}: {r.stderr}")
        r = cli.run("--db", db, "import", missing_book)
        self.assertIn(missing_book, r.stderr)
        self.assertTrue(r.stderr.rstrip("\n").endswith("0 already in the catalogue; 1 not read"),
                        r.stderr)

    def test_an_export_to_standard_output_is_the_file_byte_for_byte(self):
        need_corpus(self)
        cli = Cli(self)
        db = cli.catalogue()
        for command, suffix in (("export-csv", ".csv"), ("export-json", ".json")):
            target = os.path.join(cli.dir, "books" + suffix)
            r = cli.run("--db", db, command, target)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(target, "rb") as f:
                written = f.read()
            self.assertTrue(written.startswith(b"\xef\xbb\xbf"))
            r = cli.run("--db", db, command, "-", text=False)
            self.assertEqual((r.returncode, r.stderr), (0, b""), command)
            self.assertTrue(r.stdout == written, f"{command} -: not the file's bytes")
            # No file named "-" (or "-.csv") was made beside.
            self.assertFalse([n for n in os.listdir(cli.home) if n.startswith("-")])

            # A full standard output is a failure, said on standard error.
            with open("/dev/full", "wb") as full:
                r = cli.run("--db", db, command, "-", stdout=full)
            self.assertEqual(r.returncode, 1, command)
            self.assertIn("Could not write to standard output: No space left on device", r.stderr)

    def test_the_bash_completion_offers_the_commands_and_their_words(self):
        completion = os.path.join(SOURCE, "resources", "completion", "quillery-cli")
        with open(completion, encoding="utf-8") as f:
            listed = re.search(r'local commands="([^"]*)"', f.read()).group(1).split()
        cli = Cli(self)
        self.assertEqual(sorted(listed), sorted(help_commands(cli.run("--help").stdout)))
        if not os.path.exists(BASH_COMPLETION):
            self.skipTest(f"needs bash-completion, absent at {BASH_COMPLETION}")

        def complete(line):
            words = line.split(" ")
            script = (f"source {BASH_COMPLETION}; source {completion}; "
                      f"COMP_WORDS=({' '.join(repr(w) for w in words)}); "
                      f"COMP_CWORD={len(words) - 1}; COMP_LINE={line!r}; COMP_POINT=${{#COMP_LINE}}; "
                      "_quillery_cli; printf '%s\\n' \"${COMPREPLY[@]}\"")
            r = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                               cwd=cli.home, timeout=TIMEOUT)
            self.assertEqual(r.returncode, 0, r.stderr)
            return sorted(w for w in r.stdout.split("\n") if w)

        self.assertEqual(complete("quillery-cli export-"), ["export-csv", "export-json"])
        self.assertEqual(complete("quillery-cli --"), ["--db", "--help", "--version"])
        self.assertEqual(complete("quillery-cli --db x.db li"), ["list"])
        self.assertEqual(complete("quillery-cli list --type "), ["azw3", "cbz", "epub", "mobi", "pdf"])
        self.assertEqual(complete("quillery-cli list --facet a"), ["author"])
        self.assertEqual(complete("quillery-cli clear "), ["--help", "--yes"])
        self.assertEqual(complete("quillery-cli import --"), ["--", "--help"])
        os.makedirs(os.path.join(cli.home, "books"))
        self.assertEqual(complete("quillery-cli import bo"), ["books"])


if __name__ == "__main__":
    unittest.main()
