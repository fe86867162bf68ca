# SPDX-License-Identifier: GPL-3.0-or-later
"""The About box and the update check's answers: each closes back to a drawn first page."""
import http.server
import os
import threading
import unittest

from journey import App, Journey, VERSION


class Site:
    """The maker's site on a local port, serving one version file."""

    def __init__(self, test, version_file):
        body = version_file.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/resources/Quillery.udt":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.shutdown)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"


class BoxesJourney(Journey):
    def start_on_page_two(self, app):
        app.start()
        items = app.count()
        app.wait_grid(items)
        app.activate_main()
        app.key("Down")
        app.wait_grid(items, 2)
        return items

    def test_about_box(self):
        app = App(self)
        items = self.start_on_page_two(app)
        app.choose_menu_item("Quillery", "About Quillery")
        box = app.wait_window("the About box", cls="QMessageBox", text=f"Quillery {VERSION}\n(Intel)")
        app.click_button(box, "Ok")
        app.wait_gone("the About box", cls="QMessageBox")
        # The box leaves the window as it was.
        app.wait_grid(items, 2, "the grid after the About box")
        self.quit_with_ctrl_q(app)

    def test_update_check_up_to_date_and_new_version(self):
        site = Site(self, f"Quillery {VERSION}\n")
        app = App(self, settings={"WebSite": site.url})
        items = self.start_on_page_two(app)
        app.choose_menu_item("Housekeeping", "Check for Updates")
        box = app.wait_window("the up-to-date box", cls="QMessageBox", text="Quillery")
        self.assertEqual(box["informative"], f"You have the latest version {VERSION}!\n")
        app.click_button(box, "Ok")
        app.wait_gone("the up-to-date box", cls="QMessageBox")
        app.wait_grid(items, 2, "the grid after the up-to-date box")

        newer = Site(self, "Quillery 1.03\nFaster covers\n")
        app.write_settings({"NoWelcome": "1", "Sort": "1", "WebSite": newer.url})
        self.quit_with_ctrl_q(app)
        self.start_on_page_two(app)
        app.choose_menu_item("Housekeeping", "Check for Updates")
        box = app.wait_window("the new-version box", cls="QMessageBox",
                              text="A new version is available!")
        app.click_button(box, "No Thanks!")
        app.wait_gone("the new-version box", cls="QMessageBox")
        app.wait_grid(items, 2, "the grid after the new-version box")
        self.quit_with_ctrl_q(app)


if __name__ == "__main__":
    unittest.main()
