# SPDX-License-Identifier: GPL-3.0-or-later
"""Drives the real quillery under a virtual X server, as a user would.

Each App gets a fresh HOME and XDG folders, its own Xvfb display with a window manager, and
(unless told otherwise) a copy of the catalogue the fixture imported from the corpus with
quillery-cli. The app writes what it shows to a state file (QUILLERY_JOURNEY_STATE); journeys
wait on that file, on the catalogue and on the process, never on fixed sleeps.
"""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

QUILLERY = os.environ.get("QUILLERY", "quillery")
QUILLERY_CLI = os.environ.get("QUILLERY_CLI", "quillery-cli")
CATALOGUE = os.environ.get("JOURNEY_CATALOGUE", "")
CORPUS = os.environ.get("JOURNEY_CORPUS", "")
FILE_MANAGER = os.environ.get("JOURNEY_FILE_MANAGER", "journey-file-manager")
VERSION = os.environ.get("QUILLERY_VERSION", "")
# Generous: CI machines are loaded, and a journey waits only as long as it has to.
TIMEOUT = float(os.environ.get("JOURNEY_TIMEOUT", "60"))

DB_NAME = "vel_qy_books.db"


def status_text(items, page):
    if items <= 0:
        return "No items found"
    pages = (items + 14) // 15
    return f"{items} item(s) found \u2022 Viewing page {page} / {pages}"


def stop(proc):
    """Ends a process we started: asked first, killed after five seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Display:
    """An Xvfb server with openbox on it."""

    def __init__(self, workdir, screen="1280x1024x24"):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=self.name, HOME=workdir)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while subprocess.run(["wmctrl", "-m"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("the window manager did not start")
            time.sleep(0.05)

    def close(self):
        for p in (self.wm, self.xvfb):
            stop(p)


def need_corpus(test):
    """Skips the journey in a checkout without the corpus of real book files."""
    if not os.path.isdir(CORPUS):
        test.skipTest(f"needs the corpus of real book files, absent at {CORPUS}")


class App:
    def __init__(self, test, catalogue=True, welcome=False, screen="1280x1024x24",
                 settings=None):
        if catalogue:
            need_corpus(test)  # the shared catalogue is imported from it
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="journey-")
        self.home = os.path.join(self.dir, "home")
        self.data = os.path.join(self.dir, "data")
        self.config = os.path.join(self.dir, "config")
        runtime = os.path.join(self.dir, "run")
        for d in (self.home, self.data, self.config, runtime):
            os.makedirs(d)
        os.chmod(runtime, 0o700)
        self.db_path = os.path.join(self.data, "Quillery", DB_NAME)
        self.settings_path = os.path.join(self.config, "vel", "Quillery.conf")
        self.state_path = os.path.join(self.dir, "state.json")
        if catalogue:
            os.makedirs(os.path.dirname(self.db_path))
            shutil.copyfile(CATALOGUE, self.db_path)
        if not welcome:
            # A returning user: the welcome message was switched off. The maker's site points
            # at a port nothing listens on, so no journey reaches the network.
            lines = {"NoWelcome": "1", "Sort": "1", "WebSite": "http://127.0.0.1:9"}
            lines.update(settings or {})
            self.write_settings(lines)
        self.display = Display(self.home, screen)
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.data,
                        XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=runtime,
                        DISPLAY=self.display.name, QT_QPA_PLATFORM="xcb",
                        QUILLERY_JOURNEY_STATE=self.state_path, NO_AT_BRIDGE="1",
                        LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.env.pop("QT_QPA_PLATFORM_PLUGIN_PATH", None)
        self.proc = None
        self.shots = 0
        test.addCleanup(self.close)

    # ---- the desktop around the app

    def record_desktop_handler(self):
        """Puts a stand-in xdg-open first on the app's PATH; it records each call's arguments
        as one line of the returned log and opens nothing."""
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        log = os.path.join(self.dir, "xdg-open.log")
        script = os.path.join(bin_dir, "xdg-open")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{log}'\n")
        os.chmod(script, 0o755)
        self.env["PATH"] = bin_dir + os.pathsep + self.env.get("PATH", "")
        return log

    def session_bus(self):
        """Starts the journey's own D-Bus session bus for the app (nothing of the user's
        desktop answers on it)."""
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = self.bus.stdout.readline().decode().strip()
        if not address:
            self.test.fail("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.test.addCleanup(self._stop, self.bus)
        return address

    def start_file_manager(self):
        """Starts the stand-in for the file manager on the journey's bus; returns its log,
        one line per call ("ShowItems URI")."""
        log = os.path.join(self.dir, "file-manager.log")
        proc = subprocess.Popen([FILE_MANAGER, log], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.test.addCleanup(self._stop, proc)
        self.wait_for("the file manager's stand-in on the bus",
                      lambda: os.path.exists(log + ".ready") or proc.poll() is not None)
        if proc.poll() is not None:
            self.test.fail("the file manager's stand-in ended: " + proc.stderr.read().decode())
        return log

    @staticmethod
    def _stop(proc):
        stop(proc)

    def wait_for(self, what, condition):
        """Waits until condition() is truthy and returns its value (for things the state file
        does not show: logs, files)."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                self.test.fail(f"timed out waiting for {what}\n" + self.describe())
            time.sleep(0.05)

    @staticmethod
    def log_lines(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode(errors="surrogateescape").splitlines()
        except OSError:
            return []

    def write_settings(self, values):
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        with open(self.settings_path, "w") as f:
            f.write("[General]\n")
            for k, v in values.items():
                f.write(f"{k}={v}\n")

    # ---- the program

    def start(self, *args, prefix=()):
        """Starts the app; prefix is a command that runs it (setpriv, say)."""
        if os.path.exists(self.state_path):
            os.remove(self.state_path)
        self.log = open(os.path.join(self.dir, "app.log"), "wb")
        self.proc = subprocess.Popen([*prefix, QUILLERY, *args], env=self.env, cwd=self.home,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        return self

    def cli(self, *args, check=True):
        r = subprocess.run([QUILLERY_CLI, "--db", self.db_path, *args], env=self.env,
                           capture_output=True, text=True, timeout=TIMEOUT * 5)
        if check and r.returncode != 0:
            self.test.fail(f"quillery-cli {' '.join(args)} failed ({r.returncode}): {r.stderr}")
        return r

    def wait_exit(self):
        try:
            return self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.test.fail("quillery did not end\n" + self.describe())

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.display.close()
        if os.environ.get("JOURNEY_KEEP"):
            print("journey files kept in", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- what the user sees

    def state(self):
        try:
            with open(self.state_path, "rb") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def describe(self):
        text = json.dumps(self.state(), indent=1, ensure_ascii=False)
        try:
            with open(os.path.join(self.dir, "app.log"), "rb") as f:
                text += "\n--- app output:\n" + f.read().decode(errors="replace")[-3000:]
        except OSError:
            pass
        return text[-12000:]

    def wait(self, what, predicate):
        """Waits until predicate(state) is truthy and returns its value."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            s = self.state()
            value = predicate(s) if s else None
            if value:
                return value
            if self.proc and self.proc.poll() is not None:
                self.test.fail(f"quillery ended ({self.proc.returncode}) while waiting for "
                               f"{what}\n" + self.describe())
            if time.monotonic() > deadline:
                self.test.fail(f"timed out waiting for {what}\n" + self.describe())
            time.sleep(0.05)

    @staticmethod
    def windows(s, cls=None, title=None):
        out = []
        for w in s.get("windows", []):
            if cls and w.get("class") != cls:
                continue
            if title is not None and w.get("title") != title:
                continue
            out.append(w)
        return out

    def wait_window(self, what, cls=None, title=None, text=None):
        def find(s):
            for w in self.windows(s, cls, title):
                if text is None or w.get("text") == text:
                    return w
            return None
        return self.wait(what, find)

    def wait_gone(self, what, cls=None, title=None):
        return self.wait(what + " to close", lambda s: not self.windows(s, cls, title))

    def wait_grid(self, items, page=1, what="the grid"):
        """The main window with the page's covers drawn and the status line for it."""
        expected_cells = min(15, max(0, items - (page - 1) * 15))
        status = status_text(items, page)

        def ready(s):
            m = s.get("main")
            if not m or m.get("status") != status:
                return None
            cells = m.get("cells", [])
            if len(cells) != expected_cells or not all(c["drawn"] for c in cells):
                return None
            return m
        return self.wait(f"{what}: «{status}» with {expected_cells} covers drawn", ready)

    def screenshot(self, wid="root"):
        """A window (or the whole screen) as (width, height, RGB bytes)."""
        path = os.path.join(self.dir, "screen.ppm")
        subprocess.run(["import", "-window", wid, "-depth", "8", path], env=self.env,
                       check=True)
        with open(path, "rb") as f:
            data = f.read()
        # Binary PPM: "P6", width, height, maxval, one white-space byte, then the pixels.
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        return int(fields[1]), int(fields[2]), data[pos + 1:]

    def assert_painted(self, main):
        """Waits until every cover cell of the state shows more than one flat colour on the
        screen (what the app has drawn reaches the screen a little after it is drawn)."""
        self.wait("the covers painted on the screen",
                  lambda s: self.screen_cells_painted(main) == [])

    def screen_cells_painted(self, main):
        """Cover cells of the state that show one flat colour on the screen (none expected)."""
        width, _, pixels = self.screenshot(self.main_window()["wid"])
        flat = []
        for i, c in enumerate(main["cells"]):
            x0 = main["origin"]["x"] + c["x"]
            y0 = main["origin"]["y"] + c["y"]
            seen = set()
            for y in range(y0, y0 + 180, 6):
                row = (y * width + x0) * 3
                for x in range(0, 120 * 3, 18):
                    seen.add(pixels[row + x:row + x + 3])
            if len(seen) < 2:
                flat.append(i)
        return flat

    # ---- input

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True)

    def window_id(self, title):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           env=self.env, capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def key(self, *keys):
        self.xdo("key", "--clearmodifiers", *keys)

    def press(self, window, *keys):
        """Keys for one window, once it is the active one."""
        self.focus(window["wid"])
        self.key(*keys)

    def type_text(self, text):
        self.xdo("type", "--clearmodifiers", "--delay", "20", text)

    def click(self, wid, x, y, button=1):
        """A click at (x, y) inside the window wid."""
        self.xdo("mousemove", "--sync", "--window", wid, str(x), str(y))
        self.xdo("click", str(button))

    def main_window(self, s=None):
        for w in self.windows(s or self.state(), cls="quillery::MainWindow"):
            return w
        self.test.fail("no main window\n" + self.describe())

    def click_cell(self, main, index, button=1):
        c = main["cells"][index]
        self.click(self.main_window()["wid"], main["origin"]["x"] + c["x"] + 60,
                   main["origin"]["y"] + c["y"] + 90, button)

    def click_in_main(self, x, y, button=1):
        """A click at content coordinates of the main window."""
        o = self.state()["main"]["origin"]
        self.click(self.main_window()["wid"], o["x"] + x, o["y"] + y, button)

    def focus(self, wid):
        """Waits until the window is mapped and active: a click before that may land where
        the window manager is about to move it from."""
        try:
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=self.env,
                           capture_output=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.test.fail(f"window {wid} never became active\n" + self.describe())

    def current(self, window):
        # Where the window is now, not where it was when first seen.
        for w in self.windows(self.state(), window.get("class"), window.get("title")):
            if w.get("wid") == window.get("wid"):
                return w
        return window

    def _click_labelled(self, window, kind, what, text):
        self.focus(window["wid"])
        window = self.current(window)
        for b in window.get(kind, []):
            if b["text"] == text:
                self.click(window["wid"], b["x"], b["y"])
                return
        self.test.fail(f"no {what} «{text}» in {window.get('title')!r}: {window}")

    def click_button(self, window, text):
        self._click_labelled(window, "pushButtons", "button", text)

    def click_check_box(self, window, text):
        self._click_labelled(window, "checkBoxes", "check box", text)

    def replace_text(self, window, text):
        """Focuses the window and types `text` over all of its focused field's text."""
        self.focus(window["wid"])
        self.key("ctrl+a")
        self.type_text(text)

    def save_through_dialog(self, item, path):
        """Picks a File menu item that asks for a file to write and answers its dialog."""
        self.choose_menu_item("File", item)
        dialog = self.wait_window("the save dialog", cls="QFileDialog")
        self.replace_text(dialog, path)
        self.key("Return")
        self.wait_gone("the save dialog", cls="QFileDialog")
        return dialog

    def open_analytics(self):
        self.key("ctrl+i")
        return self.wait_window("the analytics window", title="Quillery Analytics")

    def wait_analytics_gone(self, items=None, what="the grid after the analytics window"):
        """Until the analytics window is gone and, given the number of books, the main window's
        first page is drawn again (its state returned)."""
        self.wait_gone("the analytics window", title="Quillery Analytics")
        return None if items is None else self.wait_grid(items, 1, what)

    def choose_menu_item(self, menu_title, item_text):
        """Opens a menu of the main window's menu bar and picks one of its items."""
        main = self.state()["main"]
        menu = next(m for m in main["menus"] if m["text"] == menu_title)
        self.click(self.main_window()["wid"], menu["x"], menu["y"])
        popup = self.wait(f"the {menu_title} menu", lambda s: next(
            (w for w in self.windows(s, cls="QMenu") if any(
                a["text"] == item_text for a in w.get("actions", []))), None))
        item = next(a for a in popup["actions"] if a["text"] == item_text)
        if not item["enabled"]:
            self.test.fail(f"«{item_text}» is disabled")
        self.click(popup["wid"], item["x"], item["y"])

    def frame(self, wid):
        """The window's frame on the screen, title bar and borders included, as the window
        manager drew it: (x, y, width, height)."""
        info = subprocess.run(["xwininfo", "-id", wid], env=self.env, capture_output=True,
                              text=True, check=True).stdout
        field = {}
        for line in info.splitlines():
            if ":" in line:
                k, v = line.strip().split(":", 1)
                field[k.strip()] = v.strip()
        x, y = int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"])
        w, h = int(field["Width"]), int(field["Height"])
        extents = subprocess.run(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"], env=self.env,
                                 capture_output=True, text=True).stdout
        left = right = top = bottom = 0
        if "=" in extents:
            left, right, top, bottom = (int(v) for v in extents.split("=", 1)[1].split(","))
        return x - left, y - top, w + left + right, h + top + bottom

    def screen_size(self):
        info = subprocess.run(["xwininfo", "-root"], env=self.env, capture_output=True,
                              text=True, check=True).stdout
        size = {}
        for line in info.splitlines():
            k, _, v = line.strip().partition(":")
            if k in ("Width", "Height"):
                size[k] = int(v)
        return size["Width"], size["Height"]

    def activate_main(self):
        wid = self.wait("the main window on the X server", lambda s: self.window_id("Quillery"))
        self.xdo("windowactivate", "--sync", wid)
        return wid

    # ---- what is stored

    def books(self, sql="SELECT COUNT(*) FROM books"):
        con = sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=30)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def count(self):
        return self.books()[0][0]

    def settings(self):
        values = {}
        try:
            with open(self.settings_path) as f:
                for line in f:
                    if "=" in line:
                        k, v = line.rstrip("\n").split("=", 1)
                        values[k] = v
        except OSError:
            pass
        return values


class Journey(unittest.TestCase):
    maxDiff = None

    def start_on_grid(self, *args, activate=True, **kwargs):
        """The app started (App's arguments), its first page drawn and, unless told not to, its
        window active: (app, the number of books, the main window's state)."""
        app = App(self, *args, **kwargs).start()
        items = app.count()
        main = app.wait_grid(items)
        if activate:
            app.activate_main()
        return app, items, main

    def save_and_see_first(self, app, editor, book_id, title, items, what="the grid after Save"):
        """Saves in the editor: the editor goes, the title is stored, and the book, which now
        sorts first, leads the first page drawn again with `items` books. Returns that page."""
        app.click_button(editor, "Save")
        app.wait_gone("the editor (Save)", cls="quillery::MetadataEditor")
        return self.assert_first_with_title(app, book_id, title, items, what)

    def assert_first_with_title(self, app, book_id, title, items, what):
        main = app.wait_grid(items, 1, what)
        self.assertEqual(app.books(f"SELECT title FROM books WHERE id={book_id}"), [(title,)])
        self.assertEqual(main["cells"][0]["id"], book_id)
        return main

    def quit_with_ctrl_q(self, app):
        app.activate_main()
        app.key("ctrl+q")
        self.assertEqual(app.wait_exit(), 0, "the run should end with status 0")
