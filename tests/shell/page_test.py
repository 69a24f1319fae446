"""The page inside the real window, driven through WebKitGTK's WebDriver: what the app scheme answers,
what the asset scheme and the media player may load, the bridge, and the navigation guard."""

import os
import subprocess
import time
import unittest
import urllib.parse
from pathlib import Path

from desktop_harness import DesktopCase, PageError, WebDriver, wait_until, x

CSP = ("default-src 'self'; img-src 'self' asset: http://asset.localhost data:; "
       "media-src 'self' asset: http://asset.localhost; style-src 'self' 'unsafe-inline'")

PNG_1x1 = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8"
                        "cfc0f01f0005000201a5e2e5c80000000049454e44ae426082")

LOAD_IMAGE = """
const [url] = args;
return await new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve('loaded');
  img.onerror = () => resolve('refused');
  img.src = url;
});"""

LOAD_AUDIO = """
const [url] = args;
const audio = new Audio();
const result = await new Promise((resolve) => {
  audio.onloadedmetadata = () => resolve({duration: audio.duration});
  audio.onerror = () => resolve({error: audio.error ? audio.error.code : -1});
  audio.src = url;
});
if (result.error !== undefined) return result;
audio.currentTime = 2.0;
await new Promise((resolve) => { audio.onseeked = resolve; });
result.position = audio.currentTime;
await audio.play();
await new Promise((resolve) => { audio.ontimeupdate = () => audio.currentTime > result.position + 0.2 && resolve(); });
result.playedTo = audio.currentTime;
audio.pause();
return result;"""

# The desktop's list of recently used files; the open dialog shows it first.
RECENT_FILES = """<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">{}
</xbel>
"""
RECENT_FILE = """
  <bookmark href="{uri}" added="2024-01-01T00:00:00Z" modified="2024-01-01T00:00:00Z" visited="2024-01-01T00:00:00Z">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="audio/x-wav"/><bookmark:applications>
      <bookmark:application name="files" exec="&apos;files %u&apos;" modified="2024-01-01T00:00:00Z" count="1"/>
    </bookmark:applications></metadata></info>
  </bookmark>"""

NOT_UTF8_REFUSED = '"b\ufffd.wav" cannot be opened: its name is not valid UTF-8 text. Rename it and try again.'


class Page(DesktopCase):
    def setUp(self):
        super().setUp()
        self.driver = WebDriver(self)
        wait_until("the page", lambda: self.driver.run("return document.readyState === 'complete' && "
                                                       "!!document.querySelector('#app *');"))

    def preview(self, name, data):
        path = self.view_dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def url(self, path):
        return self.driver.run("return window.__TAVELIN__.previewUrl(args[0]);", str(path))

    def test_app_scheme_policy_and_not_found(self):
        page = self.driver.run("""
            const r = await fetch('/index.html');
            return {status: r.status, csp: r.headers.get('content-security-policy'),
                    type: r.headers.get('content-type'), origin: location.origin, href: location.href,
                    secure: window.isSecureContext, title: document.title};""")
        self.assertEqual(page["status"], 200)
        self.assertEqual(page["csp"], CSP)
        self.assertEqual(len(page["csp"]), 152)
        self.assertTrue(page["type"].startswith("text/html"))
        self.assertEqual(page["href"], "app://main/index.html")
        self.assertTrue(page["secure"])
        self.assertEqual(page["title"], "Hollowick Tavelin")

        script = self.driver.run("""
            const src = document.querySelector('script[type=module]').getAttribute('src');
            const r = await fetch(src);
            return {src, status: r.status, type: r.headers.get('content-type'), size: (await r.text()).length};""")
        self.assertRegex(script["src"], r"^/assets/index-[^/]+\.js$")
        self.assertEqual(script["status"], 200)
        self.assertTrue(script["type"].startswith("text/javascript"))
        self.assertGreater(script["size"], 1000)

        missing = self.driver.run("const r = await fetch('/assets/nothing-here.js'); return r.status;")
        self.assertEqual(missing, 404)

        # The policy is in force: inline script does not run.
        blocked = self.driver.run("""
            window.__inline = 0;
            const s = document.createElement('script');
            s.textContent = 'window.__inline = 1';
            document.body.appendChild(s);
            await new Promise(r => setTimeout(r, 200));
            return window.__inline;""")
        self.assertEqual(blocked, 0)

    def test_asset_scheme_serves_the_view_folder_only(self):
        inside = self.preview("deep/er/cover.png", PNG_1x1)
        outside = self.view_dir.parent / "cover.png"
        outside.write_bytes(PNG_1x1)
        (self.view_dir / "link.png").symlink_to(outside)
        self.assertEqual(self.driver.run(LOAD_IMAGE, self.url(inside)), "loaded")
        for path in (outside, self.view_dir / ".." / "cover.png", self.view_dir / "link.png"):
            self.assertEqual(self.driver.run(LOAD_IMAGE, self.url(path)), "refused", path)

    def test_preview_player_loads_seeks_and_plays_from_the_view_folder_only(self):
        wav = self.view_dir / "preview_after.wav"
        wav.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", str(wav), "synth", "4", "sine", "330"],
                       check=True)
        played = self.driver.run(LOAD_AUDIO, self.url(wav))
        self.assertAlmostEqual(played["duration"], 4.0, delta=0.05)
        self.assertAlmostEqual(played["position"], 2.0, delta=0.1)
        self.assertGreater(played["playedTo"], played["position"])

        outside = self.view_dir.parent / "secret.wav"
        outside.write_bytes(wav.read_bytes())
        (self.view_dir / "link.wav").symlink_to(outside)
        for path in (outside, self.view_dir / ".." / "secret.wav", self.view_dir / "link.wav"):
            self.assertIn("error", self.driver.run(LOAD_AUDIO, self.url(path)), path)

    def test_bridge_is_frozen_and_answers_with_text(self):
        shape = self.driver.run("""
            const t = window.__TAVELIN__;
            let replaced = true;
            try { window.__TAVELIN__ = {}; replaced = window.__TAVELIN__ !== t; } catch (e) { replaced = false; }
            try { t.invoke = null; } catch (e) {}
            return {frozen: Object.isFrozen(t), replaced, keys: Object.keys(t).sort(),
                    invoke: typeof t.invoke};""")
        self.assertTrue(shape["frozen"])
        self.assertFalse(shape["replaced"])
        self.assertEqual(shape["invoke"], "function")
        self.assertEqual(shape["keys"], sorted(["invoke", "listen", "previewUrl", "openDialog", "saveDialog",
                                                "openUrl", "writeClipboard"]))

        status = self.driver.run("return await window.__TAVELIN__.invoke('get_status', {});")
        self.assertIn(status["state"], ("loading", "ready", "working"))
        with self.assertRaises(PageError) as unknown:
            self.driver.run("await window.__TAVELIN__.invoke('no_such_command', {});")
        self.assertIn("no_such_command", str(unknown.exception))
        kind = self.driver.run("try { await window.__TAVELIN__.invoke('no_such_command'); } "
                               "catch (e) { return typeof e; }")
        self.assertEqual(kind, "string")

    def test_the_bridge_reads_its_messages_by_the_one_json_rule(self):
        # The bridge script sends plain JSON. A message posted past it that repeats a member, starts with
        # a byte order mark or nests deeper than 128 levels is refused, as wherever JSON is read here.
        answers = self.driver.run("""
            const post = (text) => window.webkit.messageHandlers.tavelin.postMessage(text).then(JSON.parse);
            const deep = '['.repeat(200) + ']'.repeat(200);
            return [
              await post('{"op":"writeClipboard","text":"plain"}'),
              await post('{"op":"writeClipboard","text":"first","text":"again"}'),
              await post('\\ufeff{"op":"writeClipboard","text":"marked"}'),
              await post('{"op":"writeClipboard","text":"deep","x":' + deep + '}'),
            ];""")
        refused = {"ok": False, "text": "malformed bridge message"}
        self.assertEqual(answers, [{"ok": True, "text": ""}, refused, refused, refused])
        self.assertEqual(x("xclip", "-o", "-selection", "clipboard"), "plain")

    def test_events_arrive_in_order_and_unlisten_stops_them(self):
        # Each probe answers with its id and then emits "tavelin:probed" with it, from the worker thread.
        # A second listener stays on: once it has the last probe's event, the stopped one would have too.
        result = self.driver.run("""
            const t = window.__TAVELIN__;
            const seen = [], all = [];
            let arrived = () => {};
            const stop = await t.listen('tavelin:probed', (p) => seen.push(p.id));
            await t.listen('tavelin:probed', (p) => { all.push(p.id); arrived(); });
            const until = (done) => new Promise((resolve) => { arrived = () => done() && resolve(); arrived(); });
            const ids = [];
            for (let i = 0; i < 20; i++) ids.push(await t.invoke('probe_file', {path: '/nonexistent/' + i + '.wav'}));
            await until(() => seen.length >= 20);
            stop();
            const last = await t.invoke('probe_file', {path: '/nonexistent/after.wav'});
            await until(() => all.includes(last));
            return {ids, seen, all, last};""", timeout=600)
        self.assertEqual(result["seen"], result["ids"])
        self.assertEqual(result["all"], result["ids"] + [result["last"]])

    def test_url_opener_patterns_clipboard_and_reveal(self):
        with self.assertRaises(PageError) as refused:
            self.driver.run("await window.__TAVELIN__.openUrl('https://example.com/');")
        self.assertIn("not allowed", str(refused.exception))
        # Allowed, but this machine has no browser: the opener's own error comes back.
        try:
            self.driver.run("await window.__TAVELIN__.openUrl('https://hollowick.com');")
        except PageError as e:
            self.assertNotIn("not allowed", str(e))
            self.assertTrue(str(e))

        self.driver.run("await window.__TAVELIN__.writeClipboard(args[0]);", "[tavelin] copy ✓")
        self.assertEqual(x("xclip", "-o", "-selection", "clipboard"), "[tavelin] copy ✓")

        # No file manager service here: the error of the folder fallback reaches the page.
        target = self.preview("done.wav", b"RIFF")
        try:
            self.driver.run("await window.__TAVELIN__.invoke('reveal_path', {path: args[0]});", str(target))
        except PageError as e:
            self.assertTrue(str(e))

    def drag_onto_the_page(self, items):
        """Drags `items` (paths, or URIs as they are) from another window onto the page; returns the
        drag-and-drop events the page received, up to the drop."""
        self.driver.run("""
            window.__drops = [];
            await window.__TAVELIN__.listen('tavelin://drag-drop', (e) => window.__drops.push(e));""")
        source = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).with_name("drag_source.py")), "1300", "100",
                                   *map(str, items)], env=self.env(), stdout=subprocess.PIPE, text=True)
        self.procs.append(source)
        self.assertEqual(source.stdout.readline().strip(), "ready")
        time.sleep(0.5)
        x("xdotool", "mousemove", "--sync", "1340", "140")
        x("xdotool", "mousedown", "1")
        for step in range(1, 21):  # a drag, in steps the toolkit sees as motion
            x("xdotool", "mousemove", "--sync", str(1340 - step * 40), str(140 + step * 15))
            time.sleep(0.05)
        time.sleep(0.5)
        x("xdotool", "mouseup", "1")
        drops = wait_until("the drop event", lambda: (lambda d: d if d and d[-1]["type"] == "drop" else None)(
            self.driver.run("return window.__drops;")), timeout=30)
        source.terminate()
        return drops

    def test_dropped_files_reach_the_page_as_events_and_never_navigate(self):
        dropped = [self.tmp / "first take.wav", self.tmp / "second.wav"]
        for p in dropped:
            p.write_bytes(b"RIFF")
        drops = self.drag_onto_the_page(dropped)
        kinds = [d["type"] for d in drops]
        self.assertEqual(kinds[0], "enter")
        self.assertNotIn("leave", kinds)
        self.assertEqual(drops[-1]["paths"], [str(p) for p in dropped])
        self.assertEqual(drops[0]["paths"], [str(p) for p in dropped])
        self.assertNotIn("refused", drops[-1])
        time.sleep(1.0)
        self.assertEqual(self.driver.run("return location.href;"), "app://main/index.html")
        self.screenshot(self.wait_for_window(), "page-after-drop")

    def test_drops_naming_no_local_file_the_page_can_name_are_refused_with_a_toast(self):
        good = self.tmp / "good.wav"
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", str(good), "synth", "2", "sine", "330"],
                       check=True)
        bad = os.fsencode(self.tmp) + b"/bad\xff.wav"
        with open(bad, "wb") as f:
            f.write(b"RIFF")
        items = [good, "file://" + urllib.parse.quote(bad), "file://otherhost" + urllib.parse.quote(str(good)),
                 "file://localhost" + urllib.parse.quote(str(good))]
        drops = self.drag_onto_the_page(items)
        self.assertEqual(drops[-1]["paths"], [str(good), str(good)])
        refused = ('"bad\ufffd.wav" cannot be opened: its name is not valid UTF-8 text. Rename it and try again. '
                   "1 more file was left out too.")
        self.assertEqual(drops[-1]["refused"], refused)
        # The Repair tab loads the first path left, and the reason shows beside it.
        loaded = wait_until("the file card", lambda: self.driver.run(
            "const f = document.querySelector('.file-name'); return f && f.textContent;"), timeout=120)
        self.assertEqual(loaded, "good.wav")
        toast = self.driver.run("const t = document.querySelector('.toast.error span'); return t && t.textContent;")
        self.assertEqual(toast, refused)
        self.driver.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
        time.sleep(0.5)
        self.screenshot(self.wait_for_window(), "page-drop-with-refused-items")

        drops = self.drag_onto_the_page(["file://otherhost" + urllib.parse.quote(str(good))])
        self.assertEqual(drops[-1]["paths"], [])
        self.assertEqual(drops[-1]["refused"],
                         '"good.wav" is on another computer (otherhost). Copy it to this computer and open it from there.')

    def dialog(self, title):
        """Waits for the native dialog of that title and gives it the keyboard."""
        def find():
            out = x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", check=False).split()
            return int(out[-1]) if out else None
        wid = wait_until(f"the {title} dialog", find, timeout=60)
        wait_until("the dialog focus", lambda: (x("xdotool", "windowfocus", "--sync", str(wid), check=False),
                                                int(x("xdotool", "getwindowfocus").strip()) == wid)[1])
        return wid

    def recent_files(self, names):
        """Makes the files `names` (bytes) in a folder of their own and lists them as recently used;
        returns the folder."""
        folder = self.tmp / "takes"
        folder.mkdir()
        uris = []
        for name in names:
            path = os.fsencode(folder) + b"/" + name
            with open(path, "wb") as f:
                f.write(b"RIFF")
            uris.append("file://" + urllib.parse.quote(path))
        recent = self.home / ".local" / "share" / "recently-used.xbel"
        recent.parent.mkdir(parents=True, exist_ok=True)
        recent.write_text(RECENT_FILES.format("".join(RECENT_FILE.format(uri=u) for u in uris)))
        return folder

    def open_dialog_answer(self, options, keys):
        """Opens the open dialog with `options`, presses `keys` in its first view, the recent files, and
        takes the choice; returns the page's answer: {"v": value} or {"e": rejection text}. The files
        arrive in the list some time after it shows, and until then the keys choose nothing and the
        dialog stays: they are pressed again until it answers."""
        self.driver.run("window.__answer = undefined; window.__TAVELIN__.openDialog(args[0]).then("
                        "v => window.__answer = {v}, e => window.__answer = {e});", options)
        self.dialog("Open")

        def choose():
            for key in keys + ["Return"]:
                x("xdotool", "key", key)
                time.sleep(0.2)
            try:
                return wait_until("the open answer", lambda: self.driver.run("return window.__answer;"), timeout=3)
            except AssertionError:
                return None
        return wait_until("the dialog to answer", choose, timeout=90)

    def test_native_dialogs_answer_with_paths_or_null(self):
        folder = self.tmp / "out folder"
        folder.mkdir()
        self.driver.run("window.__answer = undefined; window.__TAVELIN__.saveDialog({defaultPath: args[0], "
                        "filters: [{name: 'WAV', extensions: ['wav']}]}).then(v => window.__answer = {v}, "
                        "e => window.__answer = {e});", str(folder / "talk (repaired).wav"))
        self.dialog("Save")
        time.sleep(0.5)
        x("xdotool", "key", "Return")
        answer = wait_until("the save answer", lambda: self.driver.run("return window.__answer;"))
        self.assertEqual(answer, {"v": str(folder / "talk (repaired).wav")})

        self.driver.run("window.__answer = undefined; window.__TAVELIN__.openDialog({multiple: true, filters: "
                        "[{name: 'Audio', extensions: ['wav', 'mp3']}]}).then(v => window.__answer = {v}, "
                        "e => window.__answer = {e});")
        self.dialog("Open")
        time.sleep(0.5)
        x("xdotool", "key", "Escape")
        answer = wait_until("the open answer", lambda: self.driver.run("return window.__answer;"))
        self.assertEqual(answer, {"v": None})

    def test_a_choice_of_several_files_answers_the_names_the_page_can_hold_and_why_not_the_rest(self):
        folder = self.recent_files([b"a.wav", b"b\xff.wav", b"c.wav"])
        answer = self.open_dialog_answer({"multiple": True, "filters": [{"name": "All", "extensions": ["*"]}]},
                                         ["ctrl+a"])
        self.assertIsInstance(answer.get("v"), dict, answer)
        self.assertEqual(sorted(answer["v"]["paths"]), [str(folder / "a.wav"), str(folder / "c.wav")])
        self.assertEqual(answer, {"v": {"paths": answer["v"]["paths"], "refused": NOT_UTF8_REFUSED}})

    def test_one_file_whose_name_is_not_utf8_is_refused_with_the_reason(self):
        self.recent_files([b"b\xff.wav"])
        answer = self.open_dialog_answer({"multiple": False, "filters": [{"name": "All", "extensions": ["*"]}]},
                                         ["Home"])
        self.assertEqual(answer, {"e": NOT_UTF8_REFUSED})

    def test_navigation_never_leaves_the_app(self):
        for target in ("file:///etc/passwd", "https://example.com/", "about:blank"):
            self.driver.run("location.href = args[0];", target)
            time.sleep(1.0)
            href = wait_until("the page", lambda: self.driver.run("return location.href;"))
            self.assertEqual(href, "app://main/index.html", target)
        opened = self.driver.run("return window.open('https://example.com/') === null;")
        self.assertTrue(opened)


if __name__ == "__main__":
    unittest.main()
