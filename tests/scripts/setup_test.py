#!/usr/bin/env python3
"""scripts/setup on a checkout that is already set up: a second run asks neither dpkg, apt nor npm
and re-makes no link; no run writes into the home directory; and a Debian package the package
database does not list as installed is handed to apt-get (tools the test replaces by recorders).

Usage: setup_test.py <checkout>"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = sys.argv[1]
SETUP = os.path.join(ROOT, "scripts", "setup")
STAMPS = os.path.join(ROOT, ".deps", "stamps")
RECORDED = ["dpkg-query", "apt-get", "sudo", "npm"]


def files_under(folder):
    """Every file and folder below `folder`."""
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, ds, fs in os.walk(folder) for f in ds + fs)


class Recorders:
    """A folder of stand-ins for RECORDED that append their name and arguments to a log; placed first
    on PATH. `dpkg_installed` is what the dpkg-query stand-in reports as installed (None: it fails)."""

    def __init__(self, tmp, dpkg_installed=None):
        self.bin = os.path.join(tmp, "bin")
        self.log = os.path.join(tmp, "calls.log")
        os.makedirs(self.bin)
        open(self.log, "w").close()
        for name in RECORDED:
            body = f'printf "%s\\n" "{name} $*" >> "{self.log}"\n'
            if name == "dpkg-query" and dpkg_installed is not None:
                body += 'shift 2\nfor p in "$@"; do case " %s " in *" $p "*) echo "$p installed";; esac; done\nexit 0\n' % (
                    " ".join(dpkg_installed))
            elif name == "sudo":
                body += 'shift; exec "$@"\n'  # "sudo -n cmd ..." runs cmd (the recorder for apt-get)
            elif name == "apt-get":
                body += "exit 0\n"
            else:
                body += "exit 1\n"
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)

    def calls(self):
        with open(self.log) as f:
            return [line.rstrip("\n") for line in f]


def run_setup(home, path_first=None):
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"))
    if path_first:
        env["PATH"] = path_first + os.pathsep + env["PATH"]
    return subprocess.run(["bash", SETUP], env=env, capture_output=True, text=True, timeout=1800)


def listed_packages():
    """The package list of scripts/setup, as its own shell reads it."""
    with open(SETUP) as f:
        script = f.read()
    start = script.index("PACKAGES=(")
    end = script.index(")", start)
    return script[start + len("PACKAGES=("):end].split()


class SetupTest(unittest.TestCase):
    def test_a_set_up_checkout_is_checked_cheaply_and_home_stays_empty(self):
        with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as tmp:
            first = run_setup(home)  # brings the stamps up to date, whatever changed before
            self.assertEqual(first.returncode, 0, first.stderr)
            self.assertEqual(files_under(home), [])

            links = [os.path.join(ROOT, "tools", "ffmpeg", "system", "bin", "ffmpeg"),
                     os.path.join(ROOT, ".engine", "DeepFilterNet3_onnx.tar.gz")]
            before = [os.lstat(p) for p in links]
            rec = Recorders(tmp)
            second = run_setup(home, rec.bin)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertEqual(rec.calls(), [])
            after = [os.lstat(p) for p in links]
            for p, b, a in zip(links, before, after):
                self.assertTrue(stat.S_ISLNK(a.st_mode), p)
                self.assertEqual((b.st_ino, b.st_mtime_ns), (a.st_ino, a.st_mtime_ns), p)
            self.assertEqual(files_under(home), [])

    def test_a_package_that_is_not_installed_is_installed_with_apt(self):
        packages = listed_packages()
        self.assertIn("sox", packages)
        stamp = os.path.join(STAMPS, "packages")
        with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as tmp:
            try:
                if os.path.exists(stamp):
                    os.remove(stamp)
                rec = Recorders(tmp, dpkg_installed=[p for p in packages if p != "sox"])
                r = run_setup(home, rec.bin)
                self.assertEqual(r.returncode, 0, r.stderr)
                calls = [c for c in rec.calls() if not c.startswith("sudo ")]
                self.assertEqual(len([c for c in calls if c.startswith("dpkg-query ")]), 1, calls)
                installs = [c for c in calls if c.startswith("apt-get ") and " install " in c]
                self.assertEqual(len(installs), 1, calls)
                self.assertEqual(installs[0].split()[-1], "sox")
                self.assertIn("apt-get -q update", calls)
                self.assertEqual(files_under(home), [])
            finally:
                # The recorders installed nothing: the next real run checks the packages again.
                if os.path.exists(stamp):
                    os.remove(stamp)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
