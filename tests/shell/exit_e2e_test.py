"""The program ended while it repairs a long recording, by SIGTERM (a logout) or by closing its window:
it exits with status 0 and leaves no temporary file in the output folder or in its cache."""

import ctypes
import ctypes.util
import os
import signal
import subprocess
import unittest
from pathlib import Path

from desktop_harness import DesktopCase, WebDriver, wait_until

SOURCE = Path(os.environ["TAVELIN_SOURCE_DIR"])
ENGINE = SOURCE / ".engine"
APP = os.environ["TAVELIN_DESKTOP_APP"]


def children_of(pid):
    kids = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids.append(int(stat.parent.name))
    return kids


def temporaries(folder):
    return sorted(p.name for p in folder.glob(".tavelin-*")) if folder.exists() else []


def close_window(display, wid):
    """Asks the window to close as a window manager does when its close button is pressed."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError(f"cannot open display {display}")
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = wid
    ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    if not x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev)):
        raise AssertionError("XSendEvent failed")
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


class EndDuringRepair(DesktopCase):
    def env(self, **extra):
        return super().env(TAVELIN_MODEL_DIR=str(ENGINE), **extra)

    def setUp(self):
        super().setUp()
        self.assertTrue((ENGINE / "DeepFilterNet3_onnx.tar.gz").exists(), "run scripts/setup first")
        self.work = self.tmp / "work"
        self.work.mkdir()
        # Twenty minutes: the denoiser needs far longer for it than the test needs to end the program.
        self.recording = self.work / "long interview.flac"
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", str(self.recording),
                        "synth", "1200", "sine", "180", "synth", "1200", "whitenoise", "mix", "vol", "0.3"],
                       check=True)
        self.output = self.work / "long interview repaired.flac"
        self.cache = self.home / ".cache" / "com.hollowick.tavelin"
        # WebKitWebDriver starts the program; this stand-in keeps its exit status.
        self.status_file = self.tmp / "exit-status"
        self.wrapper = self.tmp / "run-app"
        self.wrapper.write_text(f'#!/bin/sh\n"{APP}" "$@"\necho $? > "{self.status_file}"\n')
        self.wrapper.chmod(0o755)

    def start_repair(self):
        """Starts the program, a repair with the denoiser and a loudness target, and waits until it runs:
        its output's temporary file and its loudness pass's file in the cache are both there."""
        self.driver = WebDriver(self, binary=str(self.wrapper))
        wid = self.wait_for_window()
        wait_until("the engine", lambda: self.driver.run(
            "const s = await window.__TAVELIN__.invoke('get_status'); return s.state === 'ready' && !s.message;"))
        recipe = {"dehum": True, "denoise": "full", "studio": False, "bandwidth": False, "upsampler": False,
                  "loudness": "podcast"}
        self.driver.run("await window.__TAVELIN__.invoke('start_job', args[0]);",
                        {"input": str(self.recording), "output": str(self.output), "recipe": recipe})
        wait_until("the repair to be under way", lambda: any(n.startswith(".tavelin-part-")
                                                            for n in temporaries(self.work))
                   and any(n.endswith(".f32.tmp") for n in temporaries(self.cache)), timeout=300)
        wrapper_pid = wait_until("the stand-in", lambda: (children_of(self.driver.proc.pid) or [None])[0])
        app_pid = wait_until("the program", lambda: (children_of(wrapper_pid) or [None])[0])
        self.assertTrue(children_of(app_pid), "the repair's ffmpeg children")
        return wid, app_pid

    def assert_clean_exit(self):
        status = wait_until("the program to end", lambda: self.status_file.exists()
                            and self.status_file.read_text().strip(), timeout=120)
        self.driver.proc.terminate()  # the session ended with the program
        self.driver.proc.wait(30)
        self.assertEqual(status, "0", (self.tmp / "webdriver.log").read_text(errors="replace")[-3000:])
        self.assertEqual(temporaries(self.work), [])
        self.assertEqual(temporaries(self.cache), [])
        self.assertFalse(self.output.exists())

    def test_sigterm_during_a_repair(self):
        _, app_pid = self.start_repair()
        os.kill(app_pid, signal.SIGTERM)
        self.assert_clean_exit()

    def test_closing_the_window_during_a_repair(self):
        wid, _ = self.start_repair()
        close_window(self.display.name, wid)
        self.assert_clean_exit()


if __name__ == "__main__":
    unittest.main()
