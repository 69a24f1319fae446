"""The program's window, single instance and exit, observed from outside: X server, process status and
the requests reaching the service stub."""

import json
import os
import signal
import stat
import subprocess
import unittest

from desktop_harness import DesktopCase, wait_until, x


class StartAndExit(DesktopCase):
    def test_window_page_and_telemetry_from_start_to_exit(self):
        app = self.start_app()
        wid = self.wait_for_window()
        info = self.window_info(wid)
        self.assertEqual((info["Width"], info["Height"]), ("1120", "780"))
        self.assertEqual(info["Map State"], "IsViewable")
        hints = x("xprop", "-id", str(wid), "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 820 by 580", hints)
        self.assertEqual(x("xprop", "-id", str(wid), "_NET_WM_NAME").split("=", 1)[1].strip(), '"Hollowick Tavelin"')

        wait_until("the page to draw", lambda: self.screenshot(wid, "window-start")[1] > 50)

        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(60), 0, self.app_log())
        events = self.service.telemetry_events()
        self.assertIn("app_open", events)
        self.assertEqual(events[-1], "app_close")
        queue = self.config_dir / "telemetry-queue.jsonl"
        self.assertTrue(not queue.exists() or queue.read_text() == "")

    def test_interrupt_ends_it_like_closing_the_window(self):
        app = self.start_app()
        self.wait_for_window()
        wait_until("telemetry to start", lambda: (self.config_dir / "telemetry-id").exists())
        app.send_signal(signal.SIGINT)
        self.assertEqual(app.wait(60), 0, self.app_log())
        self.assertIn("app_close", self.service.telemetry_events())

    def test_statistics_off_sends_nothing_and_exit_still_completes(self):
        self.config_dir.mkdir(parents=True)
        (self.config_dir / "settings.json").write_text(json.dumps({"analytics": False}))
        app = self.start_app()
        wid = self.wait_for_window()
        wait_until("the page to draw", lambda: self.screenshot(wid, "window-statistics-off")[1] > 50)
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(60), 0, self.app_log())
        self.assertEqual(self.service.telemetry_events(), [])


class OddFiles(DesktopCase):
    """Folders or FIFOs where the program keeps its settings and usage-statistics files: the window
    comes up all the same and the program ends normally."""

    def start_with(self, plant):
        self.config_dir.mkdir(parents=True)
        for name in ("settings.json", "telemetry-id", "telemetry-queue.jsonl"):
            plant(self.config_dir / name)
        app = self.start_app()
        wid = self.wait_for_window()
        wait_until("the page to draw", lambda: self.screenshot(wid, "window-odd-files")[1] > 50)
        wait_until("the update check", lambda: any(p.startswith("/api/updates/") for p in self.service.paths()))
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(60), 0, self.app_log())

    def test_fifos(self):
        self.start_with(os.mkfifo)
        self.assertTrue(stat.S_ISFIFO(os.stat(self.config_dir / "settings.json").st_mode))

    def test_folders(self):
        self.start_with(lambda p: p.mkdir())
        self.assertTrue((self.config_dir / "settings.json").is_dir())
        self.assertIn("app_close", self.service.telemetry_events())


class PageBoot(DesktopCase):
    def test_the_page_boots_and_checks_for_updates(self):
        # Seen from outside: the page's start-up call reaches the service the environment names.
        app = self.start_app()
        self.wait_for_window()
        wait_until("the update check", lambda: any(p.startswith("/api/updates/") for p in self.service.paths()))
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(60), 0, self.app_log())


class SecondInstance(DesktopCase):
    def test_second_start_hands_over_and_the_first_window_comes_back(self):
        first = self.start_app()
        wid = self.wait_for_window()
        x("xdotool", "windowunmap", "--sync", str(wid))
        self.assertEqual(self.window_info(wid)["Map State"], "IsUnMapped")

        second = self.start_app()
        self.assertEqual(second.wait(120), 0, self.app_log())
        wait_until("the window to be shown", lambda: self.window_info(wid)["Map State"] == "IsViewable")
        wait_until("the window to get the focus", lambda: int(x("xdotool", "getwindowfocus").strip()) == wid)
        self.assertEqual(self.windows(), [wid])
        self.assertIsNone(first.poll())
        wait_until("the page to be drawn again", lambda: self.screenshot(wid, "window-after-second-start")[1] > 50,
                   timeout=60, step=1.0)

        first.terminate()
        self.assertEqual(first.wait(60), 0, self.app_log())


if __name__ == "__main__":
    unittest.main()
