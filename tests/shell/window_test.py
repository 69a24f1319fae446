"""The program's window, single instance and exit, observed from outside: X server, process status and
the requests reaching the service stub."""

import json
import os
import re
import signal
import stat
import subprocess
import time
import unittest
from pathlib import Path

from desktop_harness import APP, DesktopCase, wait_until, x

SOURCE = Path(os.environ["TAVELIN_SOURCE_DIR"])


def page_background():
    """The page's own background colour, from the web UI's stylesheet."""
    css = (SOURCE / "ui" / "src" / "app.css").read_text()
    hexa = re.search(r"--bg:\s*#([0-9a-fA-F]{6})", css).group(1)
    return tuple(int(hexa[i:i + 2], 16) for i in (0, 2, 4))


def desktop_entry(key):
    entry = (SOURCE / "desktop" / "app" / "com.hollowick.tavelin.desktop").read_text()
    return re.search(rf"^{key}=(.*)$", entry, re.M).group(1)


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
        # A dock links the window to its launcher through the class the desktop entry names.
        wm_class = re.findall(r'"([^"]*)"', x("xprop", "-id", str(wid), "WM_CLASS"))
        self.assertEqual(wm_class, [desktop_entry("StartupWMClass")] * 2)
        self.assertEqual(wm_class[0], Path(APP).name)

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

    def test_an_interrupt_the_starter_ignored_leaves_the_window_open(self):
        app = self.start_app(ignored_signals=(signal.SIGINT,))
        wid = self.wait_for_window()
        wait_until("telemetry to start", lambda: (self.config_dir / "telemetry-id").exists())
        app.send_signal(signal.SIGINT)
        # A call the program answers on its main loop, after the signal would have been taken there.
        x("gdbus", "call", "--session", "--dest", "com.hollowick.tavelin", "--object-path", "/com/hollowick/tavelin",
          "--method", "org.freedesktop.DBus.Properties.Get", "org.gtk.Application", "Busy")
        self.assertIsNone(app.poll(), self.app_log())
        self.assertEqual(self.window_info(wid)["Map State"], "IsViewable")
        self.assertNotIn("app_close", self.service.telemetry_events())
        app.send_signal(signal.SIGTERM)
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


class OpensDark(DesktopCase):
    def test_the_window_shows_the_page_background_until_the_page_paints(self):
        bg = page_background()
        self.start_app()
        wid = self.wait_for_window()
        frames = []
        # From the first picture after mapping until the page has drawn (many colours), every picture
        # is mostly the page's background: no light window in between.
        while not frames or frames[-1][2] <= 50:
            path, colours = self.screenshot(wid, f"window-opening-{len(frames)}")
            frames.append((path, float(x("convert", str(path), "-format", "%[fx:mean]", "info:")), colours))
            self.assertLess(len(frames), 600, "the page never drew")
        for path, brightness, _ in frames:
            self.assertLess(brightness, 0.25, f"{path} is light")
        # Before the page: one plain colour, the page's own.
        for path, _, colours in frames:
            if colours == 1:
                pixel = x("convert", str(path), "-format", "%[fx:int(255*u.p{10,10}.r+0.5)] "
                          "%[fx:int(255*u.p{10,10}.g+0.5)] %[fx:int(255*u.p{10,10}.b+0.5)]", "info:").split()
                self.assertEqual(tuple(map(int, pixel)), bg, path)


class NoDisplay(DesktopCase):
    def test_without_a_display_it_fails_with_the_reason_under_its_own_name(self):
        env = self.env()
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        out = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 101, out.stderr)
        self.assertIn(f"{Path(APP).name}: fatal error: the application failed to run: cannot open display",
                      out.stderr)
        self.assertNotRegex(out.stderr, r"\(tavelin:\d+\)")


class PageBoot(DesktopCase):
    def test_the_page_boots_and_checks_for_updates(self):
        # Seen from outside: the page's start-up call reaches the service the environment names.
        app = self.start_app()
        self.wait_for_window()
        wait_until("the update check", lambda: any(p.startswith("/api/updates/") for p in self.service.paths()))
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(60), 0, self.app_log())


class SecondInstance(DesktopCase):
    def start_again(self):
        second = self.start_app()
        self.assertEqual(second.wait(120), 0, self.app_log())
        # A call the running instance answers on its main loop, after the hand-over it received first.
        x("gdbus", "call", "--session", "--dest", "com.hollowick.tavelin", "--object-path", "/com/hollowick/tavelin",
          "--method", "org.freedesktop.DBus.Properties.Get", "org.gtk.Application", "Busy")

    def geometry(self, wid):
        info = self.window_info(wid)
        return tuple(info[k] for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def test_second_start_focuses_the_window_where_it_is(self):
        first = self.start_app()
        wid = self.wait_for_window()
        wait_until("the page to draw", lambda: self.screenshot(wid, "window-before-second-start")[1] > 50)
        x("xdotool", "windowsize", "--sync", str(wid), "900", "640")
        x("xdotool", "windowmove", "--sync", str(wid), "130", "90")
        root = int(re.search(r"Window id: (0x[0-9a-f]+)", x("xwininfo", "-root")).group(1), 16)
        x("xdotool", "windowfocus", "--sync", str(root))
        self.assertNotEqual(int(x("xdotool", "getwindowfocus").strip()), wid)
        before = self.geometry(wid)

        self.start_again()
        wait_until("the window to get the focus", lambda: int(x("xdotool", "getwindowfocus").strip()) == wid)
        self.assertEqual(self.window_info(wid)["Map State"], "IsViewable")
        self.assertEqual(self.geometry(wid), before)
        self.assertEqual(self.windows(), [wid])
        self.assertIsNone(first.poll())
        wait_until("the page to be drawn", lambda: self.screenshot(wid, "window-after-second-start")[1] > 50,
                   timeout=60, step=1.0)

        first.terminate()
        self.assertEqual(first.wait(60), 0, self.app_log())

    def test_second_start_leaves_a_minimised_window_minimised(self):
        first = self.start_app()
        wid = self.wait_for_window()
        # Without a window manager, a window unmapped from outside is what the toolkit takes for minimised.
        x("xdotool", "windowunmap", "--sync", str(wid))
        self.assertEqual(self.window_info(wid)["Map State"], "IsUnMapped")

        self.start_again()
        end = time.monotonic() + 3
        while time.monotonic() < end:
            self.assertEqual(self.window_info(wid)["Map State"], "IsUnMapped")
            time.sleep(0.2)
        self.assertIsNone(first.poll())
        x("xdotool", "windowmap", "--sync", str(wid))
        wait_until("the page to be drawn", lambda: self.screenshot(wid, "window-restored-after-second-start")[1] > 50,
                   timeout=60, step=1.0)

        first.terminate()
        self.assertEqual(first.wait(60), 0, self.app_log())


if __name__ == "__main__":
    unittest.main()
