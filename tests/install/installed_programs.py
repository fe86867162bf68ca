# SPDX-License-Identifier: GPL-3.0-or-later
"""The installed programs, run as a user runs them: cmake --install into a temporary prefix, the
prefix then moved to another folder (so nothing may depend on where it was installed), and the
programs started from there with a HOME of their own and no display. The PDF page helper must be
found from the installed program's own place, and the desktop file and the metainfo must pass
their validators."""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["QUILLERY_BUILD_DIR"]
VERSION = os.environ["QUILLERY_VERSION"]
WITH_APP = os.environ.get("QUILLERY_WITH_APP") == "1"
CORPUS = os.environ.get("QUILLERY_CORPUS", "")
DESKTOP_FILE_VALIDATE = os.environ.get("DESKTOP_FILE_VALIDATE", "")
APPSTREAMCLI = os.environ.get("APPSTREAMCLI", "")
APP_ID = "com.vel.Quillery"
TIMEOUT = 300
# The corpus PDF whose first page becomes the thumbnail.
PDF = os.path.join(CORPUS, "pdf", "helloworld.pdf")


class InstalledPrograms(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quillery-install-")
        staged = os.path.join(cls.dir, "staged")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", staged],
                           capture_output=True, text=True, timeout=TIMEOUT)
        if r.returncode != 0:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError(f"cmake --install failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        # Moved, as a packager's staging folder is: the programs must find their helper and
        # data from where they are now, not from where they were installed.
        cls.prefix = os.path.join(cls.dir, "moved", "usr")
        os.makedirs(os.path.dirname(cls.prefix))
        os.rename(staged, cls.prefix)
        home = os.path.join(cls.dir, "home")
        os.makedirs(home)
        cls.env = {k: v for k, v in os.environ.items()
                   if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                "QUILLERY_PDF_HELPER", "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
        cls.env.update(HOME=home, XDG_DATA_HOME=os.path.join(cls.dir, "data"),
                       XDG_CONFIG_HOME=os.path.join(cls.dir, "config"), LANG="C.UTF-8",
                       LC_ALL="C.UTF-8", PATH="/usr/bin:/bin")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def run_installed(self, program, *args):
        return subprocess.run([self.installed("bin", program), *args], env=self.env,
                              cwd=self.env["HOME"], capture_output=True, text=True,
                              timeout=TIMEOUT)

    def test_version_and_help_of_the_programs(self):
        programs = ["quillery-cli"] + (["quillery"] if WITH_APP else [])
        for program in programs:
            r = self.run_installed(program, "--version")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"{program} {VERSION}\n", ""),
                             program)
            r = self.run_installed(program, "--help")
            self.assertEqual((r.returncode, r.stderr), (0, ""), program)
            self.assertIn(program, r.stdout.split("\n", 1)[0])
            self.assertIn("--version", r.stdout)
        r = self.run_installed("quillery-cli", "import", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage: quillery-cli [--db PATH] import"), r.stdout)

    def import_pdf(self, name):
        db = os.path.join(self.dir, name)
        r = self.run_installed("quillery-cli", "--db", db, "import", PDF)
        self.assertEqual(r.returncode, 0, r.stderr)
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        try:
            rows = con.execute("SELECT type, length(imageData) FROM books").fetchall()
        finally:
            con.close()
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][0].lower(), "pdf")
        return rows[0][1] or 0, r.stderr

    def test_a_pdf_gets_its_page_thumbnail_through_the_installed_helper(self):
        if not os.path.isfile(PDF):
            self.skipTest(f"needs the corpus PDF, absent at {PDF}")
        helper = self.installed("libexec", "quillery", "quillery-pdf-page")
        self.assertTrue(os.access(helper, os.X_OK), helper)
        self.assertFalse(os.path.exists(self.installed("bin", "quillery-pdf-page")))
        thumbnail, err = self.import_pdf("with-helper.db")
        self.assertGreater(thumbnail, 0, err)
        self.assertNotIn("PDF covers could not be drawn", err)

        # Without the installed helper the page is not drawn: the one found above was that one,
        # not the build tree's.
        hidden = helper + ".hidden"
        os.rename(helper, hidden)
        try:
            thumbnail, err = self.import_pdf("without-helper.db")
        finally:
            os.rename(hidden, helper)
        self.assertEqual(thumbnail, 0)
        self.assertIn("PDF covers could not be drawn: the helper program quillery-pdf-page was "
                      "not found", err)

    def test_the_desktop_file_and_the_metainfo_validate(self):
        desktop = self.installed("share", "applications", f"{APP_ID}.desktop")
        metainfo = self.installed("share", "metainfo", f"{APP_ID}.metainfo.xml")
        if not WITH_APP:
            self.skipTest("the desktop app is not built (QUILLERY_BUILD_UI=OFF)")
        self.assertTrue(DESKTOP_FILE_VALIDATE, "desktop-file-validate is missing (desktop-file-utils)")
        self.assertTrue(APPSTREAMCLI, "appstreamcli is missing (appstream)")
        r = subprocess.run([DESKTOP_FILE_VALIDATE, desktop], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout + r.stderr, "")
        r = subprocess.run([APPSTREAMCLI, "validate", "--no-net", metainfo], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # What the desktop file names is installed: the program and the icon, in both sizes.
        with open(desktop, encoding="utf-8") as f:
            entry = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertTrue(os.access(self.installed("bin", entry["Exec"].split()[0]), os.X_OK))
        for icon in (f"scalable/apps/{APP_ID}.svg", f"256x256/apps/{APP_ID}.png"):
            self.assertTrue(os.path.isfile(self.installed("share", "icons", "hicolor", icon)), icon)

    def test_the_man_pages_and_the_completion_are_installed(self):
        pages = ["quillery-cli.1.gz"] + (["quillery.1.gz"] if WITH_APP else [])
        for page in pages:
            self.assertTrue(os.path.isfile(self.installed("share", "man", "man1", page)), page)
        completion = self.installed("share", "bash-completion", "completions", "quillery-cli")
        r = subprocess.run(["bash", "-n", completion], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
