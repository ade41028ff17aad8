"""Auto-start at log-on: zum-desktop turns it on at its first start, pointing at itself; with
ZUM_NO_AUTOSTART=1 it leaves the entry alone. Linux: the XDG autostart file; Wine: the Run value."""

from __future__ import annotations

import shlex
import subprocess

import pytest

from conftest import WINE_RUN
from desktopkit import wait_for

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


class Entry:
    """The auto-start entry where this target keeps it."""

    def __init__(self, desktop):
        self.d = desktop
        self.t = desktop.t
        self.file = desktop.home / ".config" / "autostart" / "zum-desktop.desktop"

    def reg(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(WINE_RUN), "reg", *args], env=self.t.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)

    def command(self) -> str | None:
        if self.t.windows:
            r = self.reg("query", RUN_KEY, "/v", "zum-desktop")
            if r.returncode != 0:
                return None
            line = next(l for l in r.stdout.decode(errors="replace").splitlines() if "zum-desktop" in l)
            return line.split("REG_SZ", 1)[1].strip()
        if not self.file.exists():
            return None
        execs = [l[len("Exec="):] for l in self.file.read_text().splitlines() if l.startswith("Exec=")]
        return execs[0]

    def argv(self) -> list[str]:
        cmd = self.command()
        assert cmd is not None
        if self.t.windows:
            assert cmd.startswith('"') and cmd.endswith('" --autostart'), cmd
            return [cmd[1:-len('" --autostart')], "--autostart"]
        return shlex.split(cmd.replace("%%", "%"))

    def write(self, command: str):
        if self.t.windows:
            assert self.reg("add", RUN_KEY, "/v", "zum-desktop", "/d", command, "/f").returncode == 0
        else:
            self.file.parent.mkdir(parents=True)
            self.file.write_text(f"[Desktop Entry]\nType=Application\nExec={command}\n")

    def remove(self):
        if self.t.windows:
            self.reg("delete", RUN_KEY, "/v", "zum-desktop", "/f")


@pytest.fixture
def entry(desktop):
    e = Entry(desktop)
    e.remove()  # the Wine prefix is shared by every test of the run
    yield e
    e.remove()


def test_first_start_turns_auto_start_on(desktop, entry):
    desktop.start("--autostart", extra={"ZUM_NO_AUTOSTART": ""})
    exe = desktop.t.path(desktop.t.program("zum-desktop"))
    wait_for(lambda: desktop.debug_log.exists() and "已默认开启开机自启：" in desktop.debug_log.read_text(), 60,
             "the auto-start line in the debug log")
    assert desktop.debug_log.read_text().count("已默认开启开机自启：") == 1
    argv = entry.argv()
    assert [argv[0].lower(), argv[1]] == [exe.lower(), "--autostart"]
    if not desktop.t.windows:
        assert (entry.file.parent.stat().st_mode & 0o777) == 0o700


def test_no_autostart_leaves_an_old_entry_alone(desktop, entry):
    old = '"C:\\Old Place\\zum-desktop.exe" --autostart' if desktop.t.windows else '"/old place/zum-desktop" --autostart'
    entry.write(old)
    desktop.start()  # ZUM_NO_AUTOSTART=1; the window opens once the start callback has ended
    desktop.window_url()
    assert entry.command() == old
