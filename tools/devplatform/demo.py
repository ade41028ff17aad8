"""The demo of the main job: zum-desktop pairs with the stand-in, shares a folder the demo makes,
and the platform's side lists it, reads a file, fetches it as an archive and runs a command;
then commands typed (or piped) on standard input do the same for any path.

Everything the demo starts ends when it ends: quit, end of input, Ctrl+C or SIGTERM/SIGHUP."""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

from . import Account, Platform
from .console import Console, out
from .pagebridge import PageBridge, window_address

REPO = Path(__file__).resolve().parents[2]
WINE_RUN = REPO / "scripts" / "wine-run"
WINE_SESSION = REPO / "scripts" / "wine-session"
# Under Wine the desktop opens its window with the browser registered here: the recorder.
APP_PATHS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe"
USER, USER_NAME = "demo", "Demo"
MARKER = ".zum-demo"

SHARED_FILES = {
    "hello.txt": "Hello from a folder this computer shares with the platform.\n",
    "说明.txt": "这是演示用的共享文件夹，演示结束时会删除。\n",
    "notes/todo.md": "- pair this computer\n- share a folder\n- run a command\n",
}

HELP = """commands (a relative PATH starts in the shared folder):
  run COMMAND   run a shell command on this computer
  ls PATH       list a shared folder
  cat PATH      print a shared file
  get PATH      download a shared file, or a folder as a gzip'd tar, and show its size
  help          this text
  quit          end the demo (so do Ctrl+C and Ctrl+D)"""


def say(text: str, fresh_line: bool = False) -> None:
    try:
        out(("\n" if fresh_line else "") + f"demo: {text}")
    except OSError:  # the terminal or pipe is gone: say nothing more
        quiet()


def quiet() -> None:
    with contextlib.suppress(OSError):
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


class Stop(Exception):
    """Ends the demo with a message and exit code 1."""


class Target:
    """The build the demo runs: native, or the Windows build under Wine."""

    def __init__(self, build: Path, windows: bool):
        self.build = build
        self.windows = windows

    def program(self, folder: str, name: str) -> Path:
        p = self.build / folder / (name + ".exe" if self.windows else name)
        if not p.is_file():
            raise Stop(f"{p} is not built")
        return p

    def path(self, p: Path) -> str:
        """A host path as the program sees it (Z:\\... under Wine)."""
        return "Z:" + str(p).replace("/", "\\") if self.windows else str(p)

    def command(self, exe: Path, *args: str) -> list[str]:
        return [str(WINE_RUN), str(exe), *args] if self.windows else [str(exe), *args]


class Demo:
    def __init__(self, target: Target, folder: Path, timeout: float):
        self.t = target
        self.dir = folder
        self.timeout = timeout
        self.cleanups = contextlib.ExitStack()
        self.platform: Optional[Platform] = None
        self.bridge: Optional[PageBridge] = None
        self.desktop: Optional[subprocess.Popen] = None
        self.share: Optional[Path] = None
        self.shown: Optional[tuple] = None

    # --- setting up ------------------------------------------------------------------

    def prepare_folder(self) -> None:
        d = self.dir
        if d.exists() and any(d.iterdir()) and not (d / MARKER).exists():
            raise Stop(f"{d} is not empty and not a demo folder; name another one")
        if d.exists():
            shutil.rmtree(d)
        (d / "home" / ".local").mkdir(parents=True, mode=0o700)
        (d / "run").mkdir(mode=0o700)
        (d / MARKER).touch()

    def make_share(self) -> None:
        self.share = Path(tempfile.mkdtemp(prefix="zum-demo-share-"))
        self.cleanups.callback(shutil.rmtree, self.share, ignore_errors=True)
        for rel, text in SHARED_FILES.items():
            f = self.share / rel
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text(text, encoding="utf-8")

    def start_platform(self) -> None:
        log = open(self.dir / "platform.log", "a", encoding="utf-8", buffering=1)
        self.cleanups.callback(log.close)
        self.platform = Platform(log=lambda text: log.write(f"{time.strftime('%H:%M:%S')} {text}\n"),
                                 account=Account(USER, USER_NAME)).start()
        self.cleanups.callback(self.platform.stop)

    def helper(self, *cmd: str, env: Optional[dict] = None, timeout: float = 600) -> None:
        """Runs a helper script to its end, out of reach of Ctrl+C (an interrupted Wine set-up would
        leave parts behind); the interruption counts once it has ended."""
        with open(self.dir / "wine.log", "ab") as log:
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)
        interrupted = False
        end = time.monotonic() + timeout
        while True:
            try:
                rc = proc.wait(max(end - time.monotonic(), 0))
                break
            except KeyboardInterrupt:
                interrupted = True
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                rc = None
                break
        if interrupted:
            raise KeyboardInterrupt
        if rc != 0:
            raise Stop(f"{Path(cmd[0]).name} {' '.join(cmd[1:2])} failed ({rc}); see {self.dir / 'wine.log'}")

    def start_wine(self) -> None:
        say("starting a Wine session for the Windows build")
        self.cleanups.callback(self.helper, str(WINE_SESSION), "stop", str(self.t.build))
        self.helper(str(WINE_SESSION), "start", str(self.t.build))
        fake = self.t.program("tests/fakebrowser", "fakebrowser")
        self.helper(str(WINE_RUN), "reg", "add", APP_PATHS, "/ve", "/d", self.t.path(fake), "/f",
                    env=dict(os.environ, ZUM_WINE_BUILD=str(self.t.build)))

    def desktop_env(self) -> dict:
        p = self.t.path
        home, local = self.dir / "home", self.dir / "home" / ".local"
        env = dict(os.environ)
        env.update({
            "ZUM_DEV_PLAIN": "1",  # the stand-in speaks plain HTTP
            "ZUM_DEBUG_LOG": p(self.dir / "debug.log"),
            "FAKE_BROWSER_LOG": p(self.dir / "browser.log"),
            "LOCAL_CONFIG_FILE": p(local / "config.json"),
            "LOCAL_TOKEN_FILE": p(local / "token"),
            "LOCAL_SHARE_DIR": p(self.dir / "share-inbox"),
            "ZUM_NO_AUTOSTART": "1",
            "ZUM_NO_SHARE_INBOX": "1",
        })
        if self.t.windows:
            env["ZUM_WINE_BUILD"] = str(self.t.build)
            env["USERPROFILE"] = p(home)
            env.setdefault("LC_ALL", "C.UTF-8")  # Wine maps file names through the locale
        else:
            bindir = self.dir / "bin"
            bindir.mkdir(exist_ok=True)
            (bindir / "chromium").symlink_to(self.t.program("tests/fakebrowser", "fakebrowser"))
            env["HOME"] = str(home)
            env["XDG_RUNTIME_DIR"] = str(self.dir / "run")
            env["PATH"] = f"{bindir}:{env.get('PATH', '')}"
        return env

    def start_desktop(self) -> str:
        assert self.platform is not None and self.share is not None
        local = self.dir / "home" / ".local"
        # The stand-in's host is trusted, so the link pairs without asking; the account that
        # pairing binds already shares the demo's folder.
        (local / "desktop.json").write_text(json.dumps(
            {"base": "", "trusted": [self.platform.address], "last_host": "",
             "share_ext_enabled": False, "autostart_off": True}))
        (local / "config.json").write_text(json.dumps(
            {"allow": None, "current_user": USER, "current_user_name": USER_NAME,
             "shares_by_user": {USER: [self.t.path(self.share)]}}, ensure_ascii=False, indent=2))
        link = self.platform.deep_link(self.platform.add_code())
        env = self.desktop_env()
        exe = self.t.program("cmd/desktop", "zum-desktop")
        with open(self.dir / "desktop.out", "ab") as log:
            # Its own session: Ctrl+C reaches the demo only, which then ends the desktop.
            self.desktop = subprocess.Popen(self.t.command(exe, link), env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log, start_new_session=True)
        self.cleanups.callback(self.stop_desktop)
        return link

    def stop_desktop(self) -> None:
        if self.bridge is not None:
            self.bridge.stop()
        p = self.desktop
        if p is None or p.poll() is not None:
            return
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    # --- the desktop's state -----------------------------------------------------------

    def open_bridge(self) -> None:
        end = time.monotonic() + self.timeout
        while (addr := window_address(self.dir / "browser.log")) is None:
            if self.desktop is not None and self.desktop.poll() is not None:
                raise Stop(f"zum-desktop ended ({self.desktop.returncode}); see {self.dir / 'desktop.out'}")
            if time.monotonic() > end:
                raise Stop(f"zum-desktop opened no window within {self.timeout:.0f} s; "
                           f"see {self.dir / 'desktop.out'}")
            time.sleep(0.1)
        self.bridge = PageBridge(*addr).start()

    def wait_connected(self) -> None:
        assert self.bridge is not None and self.platform is not None
        state = self.bridge.wait_state(lambda s: s.get("status") == "connected", self.timeout)
        if state is None:
            last = self.bridge.states[-1:] or [{}]
            why = self.bridge.ended or f"not within {self.timeout:.0f} s"
            raise Stop(f"zum-desktop did not connect ({why}; its state: {last[0].get('status', 'none')} "
                       f"{last[0].get('message', '')}); see {self.dir / 'desktop.out'}")
        self.show_state(state)
        self.platform.wait_ready(timeout=self.timeout)

    def show_state(self, s: dict) -> None:
        key = (s.get("status"), s.get("base"), s.get("device_name"), s.get("account_label"), s.get("message"))
        if key == self.shown:
            return
        self.shown = key
        say(" ".join(str(v) for v in ("zum-desktop state:", *key) if v))

    def show_new_states(self) -> None:
        """The desktop's newest state, when it changed since last shown."""
        if self.bridge is None:
            return
        states = self.bridge.states
        if states:
            self.show_state(states[-1])
        if self.bridge.ended and self.shown != ("ended",):
            self.shown = ("ended",)
            say(f"zum-desktop's window is gone: {self.bridge.ended}")

    # --- commands --------------------------------------------------------------------

    def tour(self, console: Console) -> None:
        """The scripted part: each command as if typed."""
        assert self.share is not None
        share = self.t.path(self.share)
        sep = "\\" if self.t.windows else "/"
        for line in (f"ls {share}", f"cat {share}{sep}说明.txt", f"get {share}",
                     "run echo hello from zum-desktop"):
            out(f"demo> {line}")
            console.handle(line)

    def commands(self, console: Console) -> None:
        tty = sys.stdin.isatty()
        if tty:
            import readline  # noqa: F401  (line editing for input())
            out("")
            say("your turn: type help for the commands")
        while True:
            self.show_new_states()
            try:
                line = input("demo> ") if tty else sys.stdin.readline()
            except EOFError:
                line = ""
            if not line:  # end of input
                if tty:
                    out("")
                return
            if not tty:
                out(f"demo> {line.rstrip()}")
            if not console.handle(line):
                return

    def run(self) -> None:
        self.prepare_folder()
        self.make_share()
        self.start_platform()
        assert self.platform is not None and self.share is not None
        say(f"the platform stand-in listens on {self.platform.url}")
        say(f"shared folder: {self.t.path(self.share)}")
        if self.t.windows:
            self.start_wine()
        link = self.start_desktop()
        say(f"zum-desktop started with {link}")
        self.open_bridge()
        self.wait_connected()
        console = Console(self.platform, wait=30, commands={"run", "ls", "cat", "get"}, help_text=HELP)
        self.tour(console)
        self.commands(console)

    def stop(self) -> None:
        """Ends what `run` started, newest first."""
        try:
            self.cleanups.close()
        except Exception as e:  # report, and still end the children below
            say(f"while stopping: {e}")


def become_subreaper() -> None:
    """Processes that the desktop's commands leave behind become the demo's children (instead of
    init's), so that the demo can end them."""
    PR_SET_CHILD_SUBREAPER = 36
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def children() -> list[int]:
    me, kids = os.getpid(), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold blanks and parentheses
        if int(stat.rsplit(")", 1)[1].split()[1]) == me:
            kids.append(int(entry))
    return kids


def end_children(grace: float = 5) -> None:
    """Ends every child still there (those adopted included) and reaps them."""
    end = time.monotonic() + grace
    sig = signal.SIGTERM
    while kids := children():
        for pid in kids:
            with contextlib.suppress(OSError):
                os.kill(pid, sig)
        time.sleep(0.1)
        for pid in kids:
            with contextlib.suppress(OSError):
                os.waitpid(pid, os.WNOHANG)
        if time.monotonic() > end:
            sig = signal.SIGKILL


def interrupt(*_) -> None:
    raise KeyboardInterrupt


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m devplatform demo",
                                 description="zum-desktop paired with the local stand-in, with a shared folder")
    ap.add_argument("--build", required=True, type=Path, help="the build folder (linux or windows)")
    ap.add_argument("--dir", required=True, type=Path, help="the demo's folder (settings, logs)")
    ap.add_argument("--windows", action="store_true", help="run the Windows build under Wine")
    ap.add_argument("--timeout", type=float, default=0,
                    help="seconds to wait for the window and the connection (default 60, 300 under Wine)")
    args = ap.parse_args(argv)
    target = Target(args.build.resolve(), args.windows)
    demo = Demo(target, args.dir.resolve(), args.timeout or (300 if args.windows else 60))
    become_subreaper()
    # SIGINT too: a shell without job control starts background programs with it ignored, and
    # Python then keeps it ignored, so Ctrl+C would leave the demo running.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupt)
    rc = 0
    try:
        demo.run()
    except KeyboardInterrupt:
        rc = 130
        say("interrupted", fresh_line=True)
    except Stop as e:
        say(str(e))
        rc = 1
    except OSError as e:  # also the output gone (a closed pipe, a hung-up terminal)
        say(str(e))
        rc = 1
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        demo.stop()
        end_children()
    say("stopped; logs in " + str(demo.dir))
    return rc
