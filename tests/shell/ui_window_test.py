"""The web UI in the real window (WebKitGTK), where it may differ from the browser: what the keyboard
reaches while the update overlay or the Settings dialog is shown, where a drop lands under the
overlay, how the choice lists are drawn, the MCP server the program offers, and the version the
program reports. Keys, clicks and drags go through the X server, as a user's would."""

import json
import os
import signal
import subprocess
import time
import unittest
from pathlib import Path

from desktop_harness import APP, DesktopCase, WebDriver, wait_until, x

VERSION = os.environ.get("TAVELIN_VERSION", "")
REQUIRED = {"latest": "9.0.0", "minSupported": "9.0.0", "notes": "", "url": "https://hollowick.com/tavelin"}

FOCUS = """
const el = document.activeElement;
return {text: (el.title || el.textContent || el.tagName).trim(), overlay: !!el.closest('.overlay'),
        dialog: !!el.closest('[role=dialog]'), frame: !!el.closest('.frame')};"""


class WindowPage(DesktopCase):
    def open_page(self):
        self.driver = WebDriver(self)
        wait_until("the page", lambda: self.driver.run("return !!document.querySelector('.frame footer');"))
        self.wid = self.wait_for_window()
        x("xdotool", "windowfocus", "--sync", str(self.wid))
        wait_until("the window focus", lambda: int(x("xdotool", "getwindowfocus").strip()) == self.wid)

    def press(self, *keys, moves=False):
        """Each key through the X server; returns where the page's focus is after each. With `moves`,
        each key must move the focus: the next key waits until it has (a loaded machine lags)."""
        trail = []
        before = self.driver.run(FOCUS)
        for key in keys:
            x("xdotool", "key", key)
            if moves:
                before = wait_until(f"the focus to move on {key}",
                                    lambda: (lambda f: f if f != before else None)(self.driver.run(FOCUS)), timeout=30)
            else:
                time.sleep(0.3)
                before = self.driver.run(FOCUS)
            trail.append(before)
        return trail

    def on_screen(self, css, fx=0.5, fy=0.5):
        """The screen point at (fx, fy) of the element's box."""
        r = self.driver.run("const r = document.querySelector(args[0]).getBoundingClientRect();"
                            "return [r.x, r.y, r.width, r.height];", css)
        origin = x("xdotool", "getwindowgeometry", str(self.wid)).split("Position:")[1].split()[0].split(",")
        return int(int(origin[0]) + r[0] + r[2] * fx), int(int(origin[1]) + r[1] + r[3] * fy)

    def click_at(self, point):
        x("xdotool", "mousemove", "--sync", str(point[0]), str(point[1]))
        x("xdotool", "click", "1")

    def open_dialogs(self):
        out = x("xdotool", "search", "--onlyvisible", "--name", "^(Open|Open File|Save)", check=False)
        return out.split()

    def shot_when_painted(self, name):
        # The DOM runs ahead of what the window shows: let two frames be painted before the picture.
        self.driver.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
        time.sleep(0.5)
        return wait_until(f"{name} to be drawn", lambda: (lambda r: r if r[1] > 50 else None)(
            self.screenshot(self.wid, name)))[0]

    def shown(self, css):
        return self.driver.run("return !!document.querySelector(args[0]);", css)


class UpdateOverlay(WindowPage):
    def test_keys_and_drops_do_not_reach_the_window_under_it(self):
        self.service.updates_reply = REQUIRED
        self.open_page()
        wait_until("the overlay", lambda: self.shown(".overlay"))
        trail = self.press(*["Tab"] * 6, *["shift+Tab"] * 3)
        self.assertEqual([f for f in trail if not f["overlay"]], [], trail)
        self.assertIsNotNone(self.driver.run("return document.querySelector('.frame').getAttribute('inert');"))
        self.assertEqual(trail[-1]["text"], "Download the update")
        # "Open recording…" cannot take the focus, so Enter stays with the overlay's button
        self.driver.run("[...document.querySelectorAll('button')].find(b => b.textContent === 'Open recording…')"
                        ".focus();")
        self.assertEqual(self.driver.run(FOCUS)["text"], "Download the update")
        self.press("Return", "space")
        time.sleep(1.5)
        self.assertEqual(self.open_dialogs(), [])

        # A recording dragged from a file manager onto the window reaches the page but loads nothing.
        dropped = self.tmp / "take one.wav"
        dropped.write_bytes(b"RIFF")
        self.driver.run("window.__drops = []; await window.__TAVELIN__.listen('tavelin://drag-drop', "
                        "(e) => window.__drops.push(e.type));")
        source = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).with_name("drag_source.py")), "1300", "100",
                                   str(dropped)], env=self.env(), stdout=subprocess.PIPE, text=True)
        self.procs.append(source)
        self.assertEqual(source.stdout.readline().strip(), "ready")
        time.sleep(0.5)
        x("xdotool", "mousemove", "--sync", "1340", "140")
        x("xdotool", "mousedown", "1")
        for step in range(1, 21):
            x("xdotool", "mousemove", "--sync", str(1340 - step * 40), str(140 + step * 15))
            time.sleep(0.05)
        time.sleep(0.5)
        x("xdotool", "mouseup", "1")
        wait_until("the drop", lambda: "drop" in self.driver.run("return window.__drops;"), timeout=30)
        time.sleep(1.0)
        screen = self.driver.run("return {drop: !!document.querySelector('.drop-title'), "
                                 "reading: document.body.textContent.includes('Reading file'), "
                                 "toast: !!document.querySelector('.toast')};")
        self.assertEqual(screen, {"drop": True, "reading": False, "toast": False})
        self.shot_when_painted("ui-update-overlay")


class SettingsDialog(WindowPage):
    def test_the_keyboard_stays_in_the_dialog_and_returns_to_the_settings_button(self):
        self.open_page()
        self.click_at(self.on_screen("button[title=Settings]"))
        wait_until("the dialog", lambda: self.shown("[role=dialog]"))
        trail = self.press(*["Tab"] * 10, *["shift+Tab"] * 4, moves=True)
        self.assertEqual([f for f in trail if not f["dialog"]], [], trail)
        self.assertTrue({"Privacy", "AI agents", "About", "Close"} <= {f["text"] for f in trail}, trail)
        # Enter acts on the dialog's own control, never on "Open recording…" or "Choose a file…" behind it
        self.press("Return")
        time.sleep(1.5)
        self.assertEqual(self.open_dialogs(), [])
        self.assertTrue(self.shown("[role=dialog]") or self.driver.run(FOCUS)["text"] == "Settings")
        if not self.shown("[role=dialog]"):  # Enter was on "Close"
            self.press("Return")
            wait_until("the dialog", lambda: self.shown("[role=dialog]"))
        self.driver.run("[...document.querySelectorAll('.category')].find(b => b.textContent.trim() === 'About')"
                        ".click();")
        wait_until("the About text", lambda: self.shown(".category-content p"))
        self.shot_when_painted("ui-settings-dialog")

        # Selecting the About text with a drag that ends over the backdrop keeps the dialog open.
        start = self.on_screen(".category-content p", 0.05, 0.2)
        x("xdotool", "mousemove", "--sync", str(start[0]), str(start[1]))
        x("xdotool", "mousedown", "1")
        for step in range(1, 11):
            x("xdotool", "mousemove", "--sync", str(start[0] - step * (start[0] - 10) // 10),
              str(start[1] + step * (700 - start[1]) // 10))
            time.sleep(0.03)
        x("xdotool", "mouseup", "1")
        time.sleep(0.5)
        self.assertTrue(self.shown("[role=dialog]"))
        self.assertTrue(self.driver.run("return window.getSelection().toString().length > 0;"))

        # A click on the backdrop closes it and the focus is back on ⚙: Enter opens it again.
        backdrop = self.on_screen(".backdrop", 0, 0)
        self.click_at((backdrop[0] + 10, backdrop[1] + 700))
        wait_until("the dialog to close", lambda: not self.shown("[role=dialog]"))
        wait_until("the focus on ⚙", lambda: self.driver.run(FOCUS)["text"] == "Settings")
        self.press("Return")
        wait_until("the dialog again", lambda: self.shown("[role=dialog]"))
        self.click_at(self.on_screen(".dialog-foot button"))
        wait_until("the dialog to close", lambda: not self.shown("[role=dialog]"))
        wait_until("the focus on ⚙", lambda: self.driver.run(FOCUS)["text"] == "Settings")
        self.assertEqual(self.press("Tab")[0]["frame"], True)


class ChoiceLists(WindowPage):
    def test_choice_lists_are_drawn_like_buttons(self):
        self.open_page()
        self.driver.run("[...document.querySelectorAll('.tab')].find(b => b.textContent === 'Batch').click();")
        wait_until("the recipe panel", lambda: self.shown(".recipe select"))
        time.sleep(0.5)
        looks = self.driver.run("""
            return [...document.querySelectorAll('.recipe select')].map((s) => {
              const c = getComputedStyle(s), r = s.getBoundingClientRect();
              return {appearance: c.appearance || c.webkitAppearance, background: c.backgroundColor,
                      padding: [c.paddingTop, c.paddingLeft].join(' '), rect: [r.x, r.y, r.width, r.height]};
            });""")
        self.assertEqual(len(looks), 2)
        path = self.shot_when_painted("ui-choice-lists")
        for look in looks:
            self.assertEqual((look["appearance"], look["background"], look["padding"]),
                             ("none", "rgb(32, 41, 50)", "5px 8px"), look)
            rx, ry, rw, rh = look["rect"]
            self.assertLessEqual(rh, 32, look)
            # the pixels agree: the list's face is the buttons' colour, with the muted chevron at its right
            face = x("convert", str(path), "-format", f"%[pixel:p{{{int(rx + rw * 0.6)},{int(ry + 3)}}}]", "info:")
            self.assertIn(face.strip(), ("srgb(32,41,50)", "rgb(32,41,50)"), look)
            arrow = x("convert", str(path), "-crop", f"14x10+{int(rx + rw - 22)}+{int(ry + rh / 2 - 5)}", "+repage",
                      "-colorspace", "gray", "-format", "%[fx:maxima*255]", "info:")
            self.assertGreater(float(arrow), 90, look)


class AiAgents(WindowPage):
    def test_the_server_built_beside_the_program_is_offered_and_answers(self):
        self.open_page()
        info = self.driver.run("return await window.__TAVELIN__.invoke('mcp_info', {});")
        server = str(Path(APP).resolve().parent / "tavelin-mcp")
        self.assertEqual(info["exe"], server, info)
        self.assertEqual(json.loads(info["snippet"]), {"mcpServers": {"hollowick-tavelin": {"command": server}}})

        # The dialog offers the snippet, not the hint that the server is missing.
        self.click_at(self.on_screen("button[title=Settings]"))
        wait_until("the dialog", lambda: self.shown("[role=dialog]"))
        self.driver.run("[...document.querySelectorAll('.category')].find(b => b.textContent.trim() === 'AI agents')"
                        ".click();")
        wait_until("the config", lambda: self.shown(".mcp-config"))
        self.driver.run("document.querySelector('.mcp-config').open = true;")
        shown = self.driver.run("return document.querySelector('[role=dialog]').textContent;")
        self.assertIn(server, shown)
        self.assertNotIn("was not found", shown)
        self.shot_when_painted("ui-ai-agents")

        # The snippet's command as an MCP client starts it: the client's few variables, none of ours.
        command = json.loads(info["snippet"])["mcpServers"]["hollowick-tavelin"]["command"]
        env = {k: os.environ[k] for k in ("PATH", "LOGNAME", "USER", "SHELL", "TERM") if k in os.environ}
        env["HOME"] = str(self.home)
        requests = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
                     "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                "clientInfo": {"name": "window-test", "version": "1"}}},
                    {"jsonrpc": "2.0", "method": "notifications/initialized"},
                    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}]
        done = subprocess.run([command], env=env, cwd=self.tmp, capture_output=True, timeout=120,
                              input="".join(json.dumps(r) + "\n" for r in requests).encode())
        self.assertEqual(done.returncode, 0, done.stderr)
        replies = [json.loads(line) for line in done.stdout.decode().splitlines()]
        self.assertEqual([r["id"] for r in replies], [1, 2], replies)
        self.assertEqual(replies[0]["result"]["serverInfo"]["name"], "hollowick-tavelin")
        self.assertEqual(replies[0]["result"]["protocolVersion"], "2025-06-18")
        self.assertEqual([t["name"] for t in replies[1]["result"]["tools"]], ["repair_audio"])


def next_patch(version):
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


class ReportedVersion(WindowPage):
    def test_window_update_check_telemetry_and_media_plugin_report_the_build_version(self):
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$")
        plugin = x("/usr/bin/python3", "-c", "import sys, gi; gi.require_version('Gst', '1.0');"
                   "from gi.repository import Gst; Gst.init(None);"
                   "print(Gst.Plugin.load_file(sys.argv[1]).get_version())", os.environ["TAVELIN_GST_PLUGIN"])
        self.assertEqual(plugin.strip(), VERSION)

        app = self.start_app()
        self.wait_for_window()
        wait_until("the update check", lambda: "/api/updates/tavelin" in self.service.paths())
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(60), 0, self.app_log())
        with self.service.lock:
            bodies = [json.loads(b) for _, p, b in self.service.requests if p == "/api/telemetry"]
        self.assertTrue(bodies)
        self.assertEqual({b.get("version") for b in bodies}, {VERSION}, bodies)

        # the window's application info, as the automation session sees it (WebKit leaves out a zero micro)
        self.open_page()
        shown = VERSION.removesuffix(".0") if VERSION.count(".") == 2 else VERSION
        self.assertEqual(self.driver.capabilities.get("browserVersion"), shown, self.driver.capabilities)
        # the update check compares with exactly this version: not older than it, older than the next patch
        check = "const i = await window.__TAVELIN__.invoke('check_updates', {}); return [i.updateAvailable, i.updateRequired];"
        for latest, minimum, expected in ((VERSION, VERSION, [False, False]),
                                          (next_patch(VERSION), VERSION, [True, False]),
                                          (next_patch(VERSION), next_patch(VERSION), [True, True])):
            self.service.updates_reply = {"latest": latest, "minSupported": minimum, "notes": "", "url": ""}
            self.assertEqual(self.driver.run(check), expected, (latest, minimum))


if __name__ == "__main__":
    unittest.main()
