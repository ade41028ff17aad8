"""zum-desktop's window on both targets: the arguments the stand-in browser is started with, and
a deep link's one-time code gone from the program's command line, as other processes read it,
once the program has started."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

from desktopkit import Desktop, wait_for


def test_the_window_opens_chromeless_at_its_size(desktop):
    desktop.start()
    desktop.window_url()
    launches = desktop.browser_log.read_text().splitlines()
    assert len(launches) == 1
    args = launches[0].split(" ")
    assert args[0] == "--window-size=380,640"
    assert len(args) == 2 and re.fullmatch(r"--app=http://127\.0\.0\.1:\d+/#s=[0-9a-f]{64}", args[1]), args


def proc_args(pid: int) -> list[bytes]:
    return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")


def peek(target, name: str) -> dict[str, list[str]]:
    """The command lines of the running programs called `name`, by each way of reading that
    answered (cmdlinepeek); empty when none runs."""
    r = target.run("cmdlinepeek", "list", name)
    ways: dict[str, list[str]] = {}
    for line in r.stdout.decode(errors="replace").splitlines():
        way, _, text = line.partition("\t")
        ways.setdefault(way, []).append(text)
    return ways


def readable_ways(target, tmp: Path) -> set[str]:
    """The ways cmdlinepeek reads another process's command line here, each proven on a process
    that keeps a deep link's code in its arguments."""
    stop = tmp / "hold.stop"
    control = "zum://connect?code=control-c0de"
    target.start("cmdlinepeek", "hold", target.path(stop), control,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        seen = wait_for(lambda: (w := peek(target, "cmdlinepeek.exe")) and any(
            control in t for ts in w.values() for t in ts) and w, what="the holder's command line")
    finally:
        stop.write_text("")
    ways = {w for w in seen if not w.endswith("-failed")}
    assert "peb" in ways, seen
    for w in ways:
        assert any(control in t for t in seen[w]), (w, seen)
    return ways


@pytest.mark.parametrize("tail", ["", '&note="a b"'], ids=["plain", "quoted"])
def test_the_one_time_code_leaves_the_command_line(desktop, platform, target, tail):
    code = platform.add_code()
    link = platform.deep_link(code) + tail
    ways = readable_ways(target, desktop.tmp) if target.windows else set()
    proc = desktop.start("--autostart", link)
    desktop.window_url()  # the start callback has run
    wiped = "x" * len(link)
    if not target.windows:
        assert proc_args(proc.pid)[1:3] == [b"--autostart", wiped.encode()]
        assert code.encode() not in Path(f"/proc/{proc.pid}/cmdline").read_bytes()
        return
    seen = peek(target, "zum-desktop.exe")
    for way in ways:
        lines = seen.get(way, [])
        assert not any(code in t for t in lines), (way, lines)
        assert any(re.search(rf"--autostart\s+{wiped}\s*$", t) for t in lines), (way, lines)
