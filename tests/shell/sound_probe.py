"""A PulseAudio server of its own with one null sink, and a recorder on that sink's monitor: what the
program plays can be heard, and when. Used by the window tests and the player benchmark."""

import array
import os
import subprocess
import threading
import time

from desktop_harness import wait_until

RATE = 48000
CHUNK = 480  # samples: 10 ms


class SoundServer:
    def __init__(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        self.socket = folder / "native"
        env = dict(os.environ, HOME=str(folder), XDG_RUNTIME_DIR=str(folder))
        with open(folder / "pulseaudio.log", "wb") as log:
            self.proc = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
                 "-L", f"module-null-sink sink_name=probe rate={RATE} channels=2"],
                env=env, stdout=log, stderr=subprocess.STDOUT)
        wait_until("the sound server", lambda: self.socket.exists() and self._answers(), timeout=60)

    @property
    def address(self):
        return f"unix:{self.socket}"

    def _answers(self):
        return subprocess.run(["pactl", "info"], env=dict(os.environ, PULSE_SERVER=self.address),
                              capture_output=True, timeout=30).returncode == 0

    def close(self):
        self.proc.terminate()
        self.proc.wait(30)


class Recorder:
    """Records the sink's monitor; remembers the wall-clock time at which each loud 10 ms arrived."""

    def __init__(self, server, threshold=1000):
        self.proc = subprocess.Popen(
            ["parec", "-d", "probe.monitor", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
             "--latency-msec=10"],
            env=dict(os.environ, PULSE_SERVER=server.address), stdout=subprocess.PIPE)
        self.threshold = threshold
        self.loud = []
        self.chunks = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        wait_until("the recorder", lambda: self.chunks > 0, timeout=60)

    def _read(self):
        while True:
            data = self.proc.stdout.read(CHUNK * 2)
            if not data:
                return
            now = time.time()
            samples = array.array("h", data)
            with self.lock:
                self.chunks += 1
                if max(map(abs, samples)) >= self.threshold:
                    self.loud.append(now)

    def seconds_heard_since(self, t):
        """How much sound arrived from wall-clock time t on, in seconds."""
        with self.lock:
            return sum(1 for s in self.loud if s >= t) * CHUNK / RATE

    def first_sound_after(self, t):
        """Wall-clock time of the first loud chunk at or after t, or None."""
        with self.lock:
            return next((s for s in self.loud if s >= t), None)

    def close(self):
        self.proc.terminate()
        self.proc.wait(30)
