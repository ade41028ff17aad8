"""A zum-desktop under test: its own home, settings, token, lock folder and fake browser."""

from __future__ import annotations

import json
import os
import re
import subprocess
import time
from pathlib import Path

from conftest import WINE_RUN

APP_PATHS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe"


def wait_for(pred, timeout=60.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise TimeoutError(f"timed out after {timeout} s waiting for {what}")


def wait_exit(proc: subprocess.Popen, timeout: float, what: str) -> int:
    """The exit code of `proc`; fails naming `what` when it still runs after `timeout` s."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise TimeoutError(f"timed out after {timeout} s waiting for {what} to end") from None


def wait_ready_file(proc: subprocess.Popen, ready: Path, what: str, timeout=60.0) -> None:
    """Waits until a helper program that writes `ready` once it is up has written it; fails
    naming `what`, and its exit code when it ended first."""
    wait_for(lambda: ready.exists() or proc.poll() is not None, timeout, f"{what} to be ready")
    assert ready.exists(), f"{what} ended with {proc.returncode} before it was ready (its reason is in its stderr)"


def wait_ticker_ended(tick: Path, timeout=60.0):
    """Waits until the file of a procfake ticker ("tick FILE MS") has stopped growing: unchanged
    for a spell much longer than its 10 ms beat. An ended ticker never wrote "done"."""
    last, since = tick.read_bytes(), time.monotonic()
    end = since + timeout
    while time.monotonic() < end:
        time.sleep(0.02)
        now = tick.read_bytes()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.3:
            assert b"done" not in last, f"the ticker of {tick} ran to its own end"
            return
    raise TimeoutError(f"the ticker of {tick} still writes after {timeout} s")


def stop_ticker(tick: Path):
    """Lets a procfake ticker end on its own before its time is up."""
    Path(str(tick) + ".stop").write_text("stop\n")


class Desktop:
    """One zum-desktop with its own home, settings, token, lock folder and fake browser."""

    def __init__(self, target, tmp: Path):
        self.t = target
        self.tmp = tmp
        self.home = tmp / "home"
        self.local = self.home / ".local"
        self.local.mkdir(parents=True)
        self.run_dir = tmp / "run"
        self.run_dir.mkdir(mode=0o700)
        self.browser_log = tmp / "browser.log"
        self.debug_log = tmp / "debug.log"
        self.token_file = self.local / "token"
        self.settings_file = self.local / "desktop.json"
        self.config_file = self.local / "config.json"
        self.procs: list[subprocess.Popen] = []
        # The update manifest: a loopback address, so that no update check leaves the machine;
        # connect_with_shares points it at the stand-in.
        self.manifest = "http://127.0.0.1:1/no-manifest.json"
        fake = target.program("fakebrowser")
        if target.windows:
            target.ensure_wine()
            subprocess.run([str(WINE_RUN), "reg", "add", APP_PATHS, "/ve", "/d", target.path(fake), "/f"],
                           env=target.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120, check=True)
        else:
            bindir = tmp / "bin"
            bindir.mkdir()
            (bindir / "chromium").symlink_to(fake)
            self.bindir = bindir

    def env(self, extra=None) -> dict:
        p = self.t.path
        env = {
            "ZUM_DEV_PLAIN": "1",
            "ZUM_DEBUG_LOG": p(self.debug_log),
            "FAKE_BROWSER_LOG": p(self.browser_log),
            "LOCAL_CONFIG_FILE": p(self.config_file),
            "LOCAL_TOKEN_FILE": p(self.token_file),
            "ZUM_NO_AUTOSTART": "1",
            "ZUM_NO_SHARE_INBOX": "1",
            "ZUM_DESKTOP_MANIFEST": self.manifest,
        }
        if self.t.windows:
            env["USERPROFILE"] = p(self.home)
        else:
            env["HOME"] = str(self.home)
            env["XDG_RUNTIME_DIR"] = str(self.run_dir)
            env["PATH"] = f"{self.bindir}:{os.environ.get('PATH', '')}"
        env.update(extra or {})
        return env

    def start(self, *args, extra=None) -> subprocess.Popen:
        proc = self.t.start("zum-desktop", *args, env=self.env(extra), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
        self.procs.append(proc)
        return proc

    def launch(self, *args, extra=None) -> subprocess.CompletedProcess:
        """A later launch: hands its arguments over and ends."""
        return self.t.run("zum-desktop", *args, env=self.env(extra), timeout=60)

    def wait_ready(self, platform, timeout=60.0):
        """The stand-in's connection of the zum-desktop started last; a wait that fails says how that
        program fares."""
        try:
            return platform.wait_ready(timeout=timeout)
        except TimeoutError as e:
            raise TimeoutError(f"{e}; zum-desktop {self.state(self.procs[-1])}" if self.procs else str(e)) from None

    def state(self, proc: subprocess.Popen) -> str:
        """Whether proc runs or how it ended, and the end of its debug log: for a wait that failed."""
        if proc.poll() is None:
            said = "still runs"
        else:
            err = proc.stderr.read().decode(errors="replace").strip() if proc.stderr else ""
            said = f"ended with {proc.returncode}" + (f", saying {err!r}" if err else "")
        log = self.debug_log.read_text(errors="replace").splitlines()[-10:] if self.debug_log.exists() else []
        return said + ("; debug log ends: " + " | ".join(log) if log else "; no debug log")

    def window_urls(self) -> list[str]:
        if not self.browser_log.exists():
            return []
        return re.findall(r"--app=(\S+)", self.browser_log.read_text())

    def window_url(self, n=1, timeout=60.0) -> str:
        return wait_for(lambda: len(self.window_urls()) >= n and self.window_urls()[n - 1], timeout,
                        f"the program's window (browser start {n})")

    def store(self, token=None, settings=None, config=None):
        if token is not None:
            self.token_file.write_text(token)
        if settings is not None:
            self.settings_file.write_text(json.dumps(settings))
        if config is not None:
            self.config_file.write_text(json.dumps(config))


def connect_with_shares(desktop: Desktop, platform, shares: list[Path], user: str = "carol", extra=None):
    """Stores a token and these shares, starts zum-desktop hidden (with `extra` in its
    environment) and waits for its tunnel."""
    token = f"tok-{user}"
    desktop.manifest = platform.manifest_url
    platform.add_token(token, username=user, display_name=user.title())
    desktop.store(token=token, settings={"base": platform.address},
                  config={"allow": None, "current_user": user,
                          "shares_by_user": {user: [desktop.t.path(s) for s in shares]}})
    desktop.start("--autostart", extra=extra)
    return desktop.wait_ready(platform)


def answer(platform, op, payload=None, timeout=60):
    """The "cap-resp" for one request: ("ok", result) or ("error", text)."""
    frame = platform.cap_request(op, payload, timeout=timeout)
    if "error" in frame:
        return "error", frame["error"]
    resp = frame.get("resp")
    return "ok", json.loads(resp) if isinstance(resp, str) else resp
