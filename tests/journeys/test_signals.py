# SPDX-License-Identifier: GPL-3.0-or-later
"""A logout, Ctrl+C or a closed terminal ends the app as Quit does: status 0, catalogue closed."""
import os
import signal
import subprocess

from journey import App, Journey


class SignalJourney(Journey):
    def run_until_signal(self, sig):
        app, items, _ = self.start_on_grid(activate=False)
        wal = app.db_path + "-wal"
        self.assertTrue(os.path.exists(wal), "the running app keeps a write-ahead log")
        app.proc.send_signal(sig)
        self.assertEqual(app.wait_exit(), 0, f"{signal.Signals(sig).name} ends with status 0")
        # The close checkpoints the log into the file and removes it; a process killed
        # before its close leaves it behind.
        self.assertFalse(os.path.exists(wal), "the catalogue was closed before the end")
        self.assertEqual(app.count(), items)

    def test_sigterm_closes_the_catalogue_and_ends_with_status_zero(self):
        self.run_until_signal(signal.SIGTERM)

    def test_sigint_and_sighup_end_the_same_way(self):
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.run_until_signal(sig)

    def test_sigterm_while_a_question_is_open(self):
        app = App(self).start()
        app.wait_grid(app.count())
        wid = app.activate_main()
        # The quit question is a modal box with its own loop: the signal must end that too.
        subprocess.run(["wmctrl", "-i", "-c", wid], env=app.env, check=True)
        app.wait_window("the quit question", cls="QMessageBox", title="Confirmation")
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)
        self.assertFalse(os.path.exists(app.db_path + "-wal"))


if __name__ == "__main__":
    import unittest
    unittest.main()
