"""The preview player in the real window, heard through a sound server of the test's own: its controls
know the whole excerpt as soon as it is there, and Play is heard, also after the player sat idle."""

import subprocess
import time
import unittest

from desktop_harness import DesktopCase, WebDriver, wait_until
from sound_probe import Recorder, SoundServer

EXCERPT_S = 20

# The card's player: same element, same attributes, same stylesheet class.
ADD_PLAYER = """
document.querySelector('#probe-player')?.remove();
const a = document.createElement('audio');
a.id = 'probe-player';
a.className = 'player';
a.controls = true;
a.preload = 'metadata';
a.style.cssText = 'position: fixed; left: 24px; top: 24px; width: 560px; z-index: 1000';
document.body.appendChild(a);
a.src = args[0];
await new Promise((resolve, reject) => { a.onloadedmetadata = resolve; a.onerror = () => reject('error ' + a.error.code); });
return a.duration;"""

STATE = """const a = document.querySelector('#probe-player');
return {ready: a.readyState, network: a.networkState, duration: a.duration, time: a.currentTime,
        buffered: a.buffered.length ? a.buffered.end(a.buffered.length - 1) : 0};"""

PLAY = """const a = document.querySelector('#probe-player');
const at = Date.now();
await a.play();
return at / 1000;"""


class PlayerPage(DesktopCase):
    """The program with its sound going to a null sink that a recorder listens to."""

    def setUp(self):
        super().setUp()
        self.sound = SoundServer(self.tmp / "pulse")
        self.addCleanup(self.sound.close)
        self.recorder = Recorder(self.sound)
        self.addCleanup(self.recorder.close)
        self.driver = WebDriver(self)
        wait_until("the page", lambda: self.driver.run("return document.readyState === 'complete' && "
                                                       "!!document.querySelector('#app *');"))
        self.excerpt = self.view_dir / "preview_after.wav"
        self.excerpt.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", str(self.excerpt), "synth",
                        str(EXCERPT_S), "sine", "330", "vol", "0.5"], check=True)

    def env(self, **extra):
        return super().env(PULSE_SERVER=self.sound.address, **extra)

    def add_player(self):
        url = self.driver.run("return window.__TAVELIN__.previewUrl(args[0]);", str(self.excerpt))
        return self.driver.run(ADD_PLAYER, url)

    def state(self):
        return self.driver.run(STATE)

    def press_play(self):
        """Presses Play; the wall-clock time of the press."""
        return self.driver.run(PLAY)

    def play_and_hear(self):
        """Presses Play; the seconds until the first sound reached the sink."""
        pressed = self.press_play()
        heard = wait_until("the first sound", lambda: self.recorder.first_sound_after(pressed), timeout=120,
                           step=0.05)
        return heard - pressed


class PreviewPlayer(PlayerPage):
    def test_the_controls_know_the_whole_excerpt_as_soon_as_it_is_there(self):
        self.assertAlmostEqual(self.add_player(), EXCERPT_S, delta=0.05)
        # The file is local and whole: nothing is left to load, so the controls show 0:00 / 0:20.
        state = wait_until("the player to have everything", lambda: (lambda s: s if s["ready"] == 4 and
                           s["network"] == 1 else None)(self.state()), timeout=60)
        self.assertAlmostEqual(state["buffered"], EXCERPT_S, delta=0.05)
        self.assertEqual(state["time"], 0)
        self.driver.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
        self.screenshot(self.wait_for_window(), "player-ready")

    def test_play_is_heard_as_soon_after_sitting_idle_as_at_once(self):
        waits = {}
        for idle in (0, 8):
            self.add_player()
            time.sleep(idle)  # the user's pause before pressing Play, not a wait for work
            pressed = self.press_play()
            waits[idle] = wait_until("the first sound", lambda: self.recorder.first_sound_after(pressed),
                                     timeout=120, step=0.05) - pressed
            # What the controls say has played has been heard: sound and position go together.
            wait_until("the position to pass 3 s", lambda: self.state()["time"] >= 3, timeout=120, step=0.05)
            heard = self.recorder.seconds_heard_since(pressed)
            self.assertGreaterEqual(heard, 1.5, f"{heard:.2f} s heard of 3 s played")
            self.assertFalse(self.driver.run("return document.querySelector('#probe-player').paused;"))
            if idle:
                self.screenshot(self.wait_for_window(), "player-playing")
            self.driver.run("document.querySelector('#probe-player').pause();")
        # A player that sat idle must not hold its first sound back by the time it sat there.
        self.assertLess(waits[8], waits[0] + 4, waits)

if __name__ == "__main__":
    unittest.main()
