"""One repair of a generated recording through the real window: the UI's own buttons, the native open
and save dialogs, the real back end and engine with the checkout's engine folder."""

import os
import subprocess
import time
import unittest
import wave
from pathlib import Path

from desktop_harness import DesktopCase, WebDriver, wait_until, x

SOURCE = Path(os.environ["TAVELIN_SOURCE_DIR"])
ENGINE = SOURCE / ".engine"


def make_recording(path):
    """Speech with 50 Hz hum and hiss, as a 44.1 kHz stereo WAV."""
    speech = path.with_name("speech.wav")
    subprocess.run(["espeak-ng", "-w", str(speech), "This is a short test of the repair of a spoken recording. "
                    "The hum and the hiss should be gone afterwards."], check=True)
    subprocess.run(["sox", "-m", "-v", "1", str(speech),
                    "-v", "1", "|sox -n -r 22050 -c 1 -p synth 8 sine 50 vol 0.08",
                    "-v", "1", "|sox -n -r 22050 -c 1 -p synth 8 whitenoise vol 0.02",
                    "-r", "44100", "-c", "2", "-b", "16", str(path), "trim", "0", "6"], check=True)


def hum_share(path):
    """Share of the signal's power within 45-55 Hz (mono, 48 kHz)."""
    import numpy as np
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-ac", "1", "-ar", "48000", "-f", "f32le", "-"],
                         capture_output=True, check=True).stdout
    spectrum = np.abs(np.fft.rfft(np.frombuffer(raw, dtype=np.float32))) ** 2
    freqs = np.fft.rfftfreq(len(raw) // 4, 1 / 48000)
    return spectrum[(freqs > 45) & (freqs < 55)].sum() / spectrum.sum()


def duration_of(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


class RepairThroughTheWindow(DesktopCase):
    def env(self, **extra):
        return super().env(TAVELIN_MODEL_DIR=str(ENGINE), **extra)

    def dialog(self, title):
        def find():
            out = x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", check=False).split()
            return int(out[-1]) if out else None
        return wait_until(f"the {title} dialog", find, timeout=60)

    def type_into(self, wid, keys_before, text):
        # Keyboard input goes to the focused window, so give the dialog the focus first.
        wait_until("the dialog focus", lambda: (x("xdotool", "windowfocus", "--sync", str(wid), check=False), True)[1]
                   and int(x("xdotool", "getwindowfocus").strip()) == wid, timeout=30)
        for k in keys_before:
            x("xdotool", "key", "--clearmodifiers", k)
            time.sleep(0.3)
        x("xdotool", "type", "--delay", "20", text)
        time.sleep(0.5)
        x("xdotool", "key", "Return")

    def shot_when_painted(self, wid, name):
        # The DOM runs ahead of what the window shows: let two frames be painted before the picture.
        self.driver.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
        time.sleep(0.5)
        return wait_until(f"{name} to be drawn", lambda: (lambda r: r if r[1] > 50 else None)(
            self.screenshot(wid, name)))

    def text_of(self, css):
        return self.driver.run("const e = document.querySelector(args[0]); return e ? e.textContent : null;", css)

    def test_generated_recording_is_repaired_through_the_ui(self):
        self.assertTrue((ENGINE / "DeepFilterNet3_onnx.tar.gz").exists(), "run scripts/setup first")
        work = self.tmp / "work"
        work.mkdir()
        recording = work / "interview take 1.wav"
        make_recording(recording)
        output = work / "interview repaired.wav"

        self.driver = WebDriver(self)
        wid = self.wait_for_window()
        wait_until("the engine", lambda: self.driver.run(
            "const s = await window.__TAVELIN__.invoke('get_status'); return s.state === 'ready' && !s.message;"))
        self.shot_when_painted(wid, "e2e-1-start")

        self.driver.click(self.driver.find(".dropzone button.primary"))
        self.type_into(self.dialog("Open"), ["ctrl+l"], str(recording))
        wait_until("the file card", lambda: self.text_of(".file-name") == recording.name)
        self.shot_when_painted(wid, "e2e-2-probed")

        # The engine folder holds no codec network: switch the Upsampler off with its own checkbox.
        upsampler = self.driver._request("POST", f"/session/{self.driver.session}/element",
                                         {"using": "xpath", "value": "//label[contains(., 'Upsampler')]/input"})
        self.driver.click(upsampler)
        self.assertFalse(self.driver.run("return document.evaluate(\"//label[contains(., 'Upsampler')]/input\", "
                                         "document, null, 9, null).singleNodeValue.checked;"))

        # Before and after, played from the cache's "view" folder through the asset scheme.
        self.driver.click(self.driver.find(".preview button.primary"))
        player = wait_until("the preview player", lambda: self.driver.run("""
            const a = document.querySelector('audio.player');
            return a && a.readyState >= 1 ? {src: a.currentSrc, duration: a.duration} : null;"""), timeout=300)
        self.assertTrue(player["src"].startswith("asset://localhost/"), player)
        self.assertAlmostEqual(player["duration"], duration_of(recording), delta=0.1)
        # The excerpt is a local file: the controls know all of it before anyone presses Play.
        wait_until("the player to have everything", lambda: self.driver.run(
            "const a = document.querySelector('audio.player'); return a.readyState === 4 && a.networkState === 1;"),
            timeout=60)
        self.shot_when_painted(wid, "e2e-3-preview")

        self.driver.click(self.driver.find("aside.panel button.primary"))
        self.type_into(self.dialog("Save"), ["ctrl+a"], str(output))
        wait_until("the repair to finish", lambda: self.driver.run(
            "return !!document.querySelector('.done-card') || !!document.querySelector('.toast');"), timeout=600)
        self.shot_when_painted(wid, "e2e-4-done")
        self.assertIsNone(self.text_of(".toast"), self.app_log())
        self.assertEqual(self.text_of(".done-card .out-path"), str(output))

        self.assertTrue(output.exists())
        self.assertAlmostEqual(duration_of(output), duration_of(recording), delta=0.05)
        with wave.open(str(output)) as w:
            self.assertEqual((w.getnchannels(), w.getframerate()), (1, 48000))
            self.assertGreater(w.getnframes(), 0)
        self.assertLess(hum_share(output), hum_share(recording) / 20)


if __name__ == "__main__":
    unittest.main()
