#!/usr/bin/env python3
"""The engine folder that scripts/setup prepares, used as the run command uses it: tavelin-mcp with
TAVELIN_MODEL_DIR pointing there repairs an espeak-ng recording with hum and noise ("upsample":
false: hum, denoise, loudness), and the stages whose networks are not shipped fail with the
missing-network message until those files are placed there.

Usage: engine_folder_test.py <checkout> <tavelin-mcp>"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

ROOT, BINARY = sys.argv[1], sys.argv[2]
RATE = 48000


def engine_dir():
    """The folder as the scripts name it (scripts/paths.sh), not a copy of its path."""
    return subprocess.run(["bash", "-c", 'ROOT="$1"; . "$ROOT/scripts/paths.sh"; printf %s "$ENGINE_DIR"', "-", ROOT],
                          check=True, capture_output=True, text=True).stdout


ENGINE = engine_dir()
FFMPEG = os.path.join(ENGINE, "ffmpeg")


def decode(path):
    raw = subprocess.run([FFMPEG, "-v", "error", "-nostdin", "-i", path, "-ac", "1", "-ar", str(RATE), "-f", "f32le",
                          "pipe:1"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32)


def tone_level_db(x, freq):
    """Level of one frequency over the whole signal (a single-bin correlation)."""
    t = np.arange(len(x)) / RATE
    c = np.abs(np.dot(x, np.exp(-2j * np.pi * freq * t))) * 2 / len(x)
    return 20 * np.log10(c + 1e-12)


class Server:
    """tavelin-mcp on pipes, one JSON-RPC message per line."""

    def __init__(self):
        env = {k: v for k, v in os.environ.items() if k not in ("TAVELIN_FFMPEG_DIR", "TAVELIN_MODEL_DIR")}
        env["TAVELIN_MODEL_DIR"] = ENGINE
        self.proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, text=True)
        self.next_id = 1

    def call(self, method, params):
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.next_id += 1
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("tavelin-mcp closed its output: " + self.proc.stderr.read())
        reply = json.loads(line)
        assert reply["id"] == msg["id"], reply
        return reply

    def repair(self, arguments):
        result = self.call("tools/call", {"name": "repair_audio", "arguments": arguments})["result"]
        return result["isError"], result["content"][0]["text"]

    def close(self):
        self.proc.stdin.close()
        stderr = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc.wait(timeout=60)
        return stderr


class EngineFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(ENGINE):
            raise AssertionError(f"no engine folder at {ENGINE}: run scripts/setup")
        cls.work = tempfile.TemporaryDirectory(prefix="tavelin-engine-folder-")
        speech = os.path.join(cls.work.name, "speech.wav")
        cls.input = os.path.join(cls.work.name, "talk.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-w", speech,
                        "This recording has mains hum and a little hiss under the voice."], check=True)
        subprocess.run([FFMPEG, "-v", "error", "-nostdin", "-y", "-i", speech,
                        "-f", "lavfi", "-i", "sine=frequency=50:sample_rate=22050",
                        "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.01:sample_rate=22050:seed=3",
                        "-filter_complex", "[1]volume=0.5[h];[0][h][2]amix=inputs=3:duration=first:normalize=0,volume=0.25",
                        cls.input], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_holds_the_shipped_bundle_and_ffmpeg(self):
        for name in ("DeepFilterNet3_onnx.tar.gz", "LICENSE-DeepFilterNet-MIT.txt", "LICENSE-DeepFilterNet-APACHE.txt"):
            with open(os.path.join(ENGINE, name), "rb") as f, open(os.path.join(ROOT, "models", name), "rb") as g:
                self.assertEqual(f.read(), g.read(), name)
        for tool in ("ffmpeg", "ffprobe"):
            subprocess.run([os.path.join(ENGINE, tool), "-version"], check=True, capture_output=True)

    def test_repairs_without_the_codec(self):
        server = Server()
        try:
            init = server.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                              "clientInfo": {"name": "engine-folder-test", "version": "1"}})
            self.assertEqual(init["result"]["serverInfo"]["name"], "hollowick-tavelin")
            is_error, text = server.repair({"path": self.input, "upsample": False})
            output = os.path.join(self.work.name, "talk (repaired).wav")
            self.assertEqual((is_error, text), (False, f"Repaired recording written to {output}"))
        finally:
            stderr = server.close()
        self.assertEqual(stderr, f"[tavelin-mcp] models {ENGINE}\n")

        before, after = decode(self.input), decode(output)
        self.assertLess(abs(len(after) - len(before)), RATE // 100)
        # Hum removed, noise removed (the pause at the end), loudness brought up from about -32 LUFS
        # to the default target of -16 (a little under it where the limiter holds the peaks).
        hum_drop = tone_level_db(after, 50) - tone_level_db(before, 50)
        self.assertLess(hum_drop, -20)
        tail = slice(len(before) - RATE // 4, len(before) - RATE // 20)
        self.assertLess(np.sqrt(np.mean(after[tail] ** 2)) / np.sqrt(np.mean(before[tail] ** 2)), 0.1)
        loud = subprocess.run([FFMPEG, "-nostats", "-hide_banner", "-i", output, "-af", "ebur128", "-f", "null", "-"],
                              capture_output=True, text=True).stderr
        integrated = float(loud.rsplit("I:", 1)[1].split()[0])
        print(f"hum {hum_drop:.1f} dB, integrated loudness {integrated:.1f} LUFS", file=sys.stderr)
        self.assertLess(abs(integrated - (-16)), 2.0)

    def test_stages_without_shipped_networks_name_the_missing_file(self):
        cases = [({}, "voxcpm2_vae_encoder.onnx"), ({"enhance": True, "upsample": False}, "mossformer2_se_48k.onnx")]
        server = Server()
        try:
            for extra, network in cases:
                if os.path.exists(os.path.join(ENGINE, network)):
                    continue  # placed there by hand: the stage can run
                output = os.path.join(self.work.name, network + ".wav")
                is_error, text = server.repair({"path": self.input, "output_path": output, **extra})
                # The reply keeps the cause after the model's path.
                self.assertTrue(is_error)
                self.assertTrue(text.startswith(f"loading {os.path.join(ENGINE, network)}: ort: "), text)
                self.assertIn("does not exist", text)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
