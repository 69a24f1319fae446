"""Figures for bench/player.sh: the preview player of the real window, heard through a null sink."""

import os
import statistics
import sys
import time
import unittest

from player_test import PlayerPage

ROUNDS = int(os.environ.get("TAVELIN_BENCH_ROUNDS", "5"))


class Figures(PlayerPage):
    def test_figures(self):
        ready, latency = [], {0: [], 5: []}
        for _ in range(ROUNDS):
            for idle in latency:
                shown = time.monotonic()
                self.add_player()
                if idle:
                    # While the user waits: when do the controls know the whole excerpt?
                    known = float("inf")
                    while time.monotonic() - shown < idle:
                        state = self.state()
                        if known == float("inf") and state["ready"] == 4 and state["network"] == 1:
                            known = time.monotonic() - shown
                        time.sleep(0.02)
                    ready.append(known)
                latency[idle].append(self.play_and_hear())
                self.driver.run("document.querySelector('#probe-player').pause();")
        show = lambda xs: " ".join(f"{v:.2f}" for v in xs)
        print(f"\ncontrols know the whole excerpt after (s; inf: not within 5 s): {show(ready)}", file=sys.stderr)
        for idle, xs in latency.items():
            print(f"first sound after Play, pressed {idle} s after the player appeared (s): {show(xs)}; "
                  f"median {statistics.median(xs):.3f}, max {max(xs):.3f}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-q"])
