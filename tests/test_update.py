"""Self-update of zum-desktop against the platform stand-in's manifest (ZUM_DESKTOP_MANIFEST): the
quiet check after the first connect, the page's checks, the refusals, and under Wine a whole
upgrade of a copy of the program that ends with a fake installer started in its place."""

from __future__ import annotations

import asyncio
import hashlib
import json
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import WINE_RUN
from desktopkit import wait_exit, wait_for, wait_ready_file
from devplatform import HttpReply
from test_desktop import Page

NOT_INSTALLER = "升级包不是 Windows 安装程序："


def start_connected(desktop, platform, user="uma", extra=None) -> None:
    """Stores a token and the stand-in as platform, starts zum-desktop with its window and waits
    for its tunnel."""
    token = f"tok-{user}"
    desktop.manifest = platform.manifest_url
    platform.add_token(token, username=user, display_name=user.title())
    desktop.store(token=token, settings={"base": platform.address}, config={"allow": None, "current_user": user})
    desktop.start(extra=extra)
    desktop.wait_ready(platform)


def logged(desktop, line: str) -> bool:
    return desktop.debug_log.exists() and line in desktop.debug_log.read_text()


def prefix_temp_folders(target) -> set[Path]:
    """The update folders in the Wine prefix's temporary folders (Wine ignores TEMP)."""
    drive = target.build / "wineprefix" / "drive_c" / "users"
    return {p for pattern in ("*/Temp/corvane-update-*", "*/AppData/Local/Temp/corvane-update-*")
            for p in drive.glob(pattern)}


def host_path(target, windows_path: str) -> Path:
    """Where a "C:\\..." path of the prefix lies on this machine."""
    assert windows_path[:3].upper() == "C:\\", windows_path
    return target.build / "wineprefix" / "drive_c" / Path(*windows_path[3:].split("\\"))


def test_first_connect_checks_quietly_and_the_page_asks_again(desktop, platform):
    platform.set_manifest("v9.9.9")
    start_connected(desktop, platform)
    wait_for(lambda: logged(desktop, "检查更新：发现新版本 9.9.9（当前 2.5.0）"), 60, "the first connect's check")
    assert platform.requests(platform.MANIFEST_PATH, method="GET")
    newer = {"current": "2.5.0", "latest": "9.9.9", "has_new": True, "error": ""}

    async def scenario():
        async with Page(desktop.window_url()) as page:
            assert (await page.call("LatestUpdate"))["result"] == newer
            assert (await page.call("CheckUpdate"))["result"] == newer
            platform.set_manifest("2.5.0")
            assert (await page.call("CheckUpdate"))["result"] == {**newer, "latest": "2.5.0", "has_new": False}
            assert (await page.call("PerformUpdate"))["result"] == "已是最新版本"
            assert (await page.call("LatestUpdate"))["result"] == newer, "a page's check stores nothing"
            platform.set_route("GET", platform.MANIFEST_PATH, HttpReply(503, "down"))
            assert (await page.call("CheckUpdate"))["result"]["error"] == "升级清单 HTTP 503"
            # An archive is refused before it is fetched; Linux installs nothing at all.
            platform.set_manifest("9.9.9", "/dl/pkg.zip", sha256="00")
            want = NOT_INSTALLER + platform.url + "/dl/pkg.zip" if desktop.t.windows else "这个系统上不能自动升级"
            assert (await page.call("PerformUpdate"))["result"] == want
    asyncio.run(scenario())
    assert not platform.requests("/dl/pkg.zip")
    assert desktop.procs[0].poll() is None


def test_refused_packages_leave_the_program_running(desktop, platform):
    """Windows: a checksum mismatch discards the download, a cut one keeps what arrived, a
    verified file that is no Windows program is not started, and a second upgrade while one
    downloads is refused."""
    t = desktop.t
    if not t.windows:
        pytest.skip("only Windows installs updates")
    before = prefix_temp_folders(t)
    zip_bytes = b"PK\x03\x04" + bytes(2000)
    platform.add_file("/dl/setup.exe", zip_bytes)
    start_connected(desktop, platform, user="vera")
    release = threading.Event()

    def slow(req):
        release.wait(60)  # holds the download while the second upgrade is asked for
        return HttpReply(200, zip_bytes)

    async def scenario():
        async with Page(desktop.window_url()) as page:
            platform.set_manifest("9.9.9", "/dl/setup.exe", sha256="AB" * 32)
            assert (await page.call("PerformUpdate"))["result"] == "sha256 校验失败，已丢弃下载"

            # A package cut short is an interrupted download, not a wrong one: its folder and
            # what arrived stay.
            whole = b"MZ" + bytes(range(256)) * 390 + bytes(99998 - 256 * 390)
            platform.set_route("GET", "/dl/cut.exe", HttpReply(200, whole, cut_after=1000))
            platform.set_manifest("9.9.9", "/dl/cut.exe", sha256=hashlib.sha256(whole).hexdigest())
            folders = prefix_temp_folders(t)
            answer = (await page.call("PerformUpdate"))["result"]
            assert answer.startswith("下载中断: "), answer
            kept = prefix_temp_folders(t) - folders
            assert len(kept) == 1, "the interrupted download's folder stays"
            assert [f.read_bytes() for f in next(iter(kept)).iterdir()] == [whole[:1000]]

            platform.set_manifest("9.9.9", "/dl/setup.exe")
            assert (await page.call("PerformUpdate"))["result"] == NOT_INSTALLER + platform.url + "/dl/setup.exe"

            platform.set_route("GET", "/dl/setup.exe", slow)
            since = len(platform.requests("/dl/setup.exe"))
            page.next_id += 1
            first = page.next_id
            await page.ws.send(json.dumps({"type": "call", "id": first, "method": "PerformUpdate", "args": []}))
            await asyncio.to_thread(wait_for, lambda: len(platform.requests("/dl/setup.exe")) > since, 60,
                                    "the first upgrade's download")
            assert (await page.call("PerformUpdate"))["result"] == "正在升级，请稍候"
            release.set()
            while first not in page.results:
                await page._pump(60)
            assert page.results.pop(first)["result"] == NOT_INSTALLER + platform.url + "/dl/setup.exe"
    try:
        asyncio.run(scenario())
    finally:
        release.set()
        for folder in prefix_temp_folders(t) - before:
            shutil.rmtree(folder, ignore_errors=True)
    assert len(platform.requests("/dl/setup.exe")) == 3
    assert desktop.procs[0].poll() is None


def test_upgrade_hands_over_to_the_installer_once_the_program_has_ended(desktop, platform, tmp_path):
    t = desktop.t
    if not t.windows:
        pytest.skip("only Windows installs updates")
    app = tmp_path / "app"
    app.mkdir()
    copy = app / "zum-desktop.exe"
    shutil.copy(t.program("zum-desktop"), copy)
    platform.add_file("/dl/Setup.exe", t.program("fakeinstaller").read_bytes())
    platform.set_manifest("9.9.9", "/dl/Setup.exe")
    installed = tmp_path / "installer.log"

    token = "tok-wren"
    desktop.manifest = platform.manifest_url
    platform.add_token(token, username="wren")
    desktop.store(token=token, settings={"base": platform.address}, config={"allow": None, "current_user": "wren"})
    # Wine's own tray window hides with its last icon, which takes Wine about 2 s: a second icon keeps
    # the program's exit as quick as on Windows, whose timing the script's wait is meant for.
    tray_ready = tmp_path / "tray.ready"
    tray = t.start("trayicon", t.path(tray_ready), stdout=None, stderr=None)
    wait_ready_file(tray, tray_ready, "the other tray icon")
    env = t.env(desktop.env({"FAKE_INSTALLER_LOG": t.path(installed), "FAKE_INSTALLER_WATCH": t.path(copy)}))
    proc = subprocess.Popen([str(WINE_RUN), str(copy)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desktop.procs.append(proc)
    folder = None
    try:
        desktop.wait_ready(platform)
        probe = tmp_path / "probe.log"
        t.run("fakeinstaller", env=desktop.env({"FAKE_INSTALLER_LOG": t.path(probe), "FAKE_INSTALLER_WATCH": t.path(copy)}))
        assert probe.read_text().startswith("alive=1\n"), "the installer sees the running program"

        async def scenario():
            async with Page(desktop.window_url()) as page:
                # The program quits as it answers: the answer may never arrive.
                page.next_id += 1
                await page.ws.send(json.dumps({"type": "call", "id": page.next_id, "method": "PerformUpdate",
                                               "args": []}))
        asyncio.run(scenario())
        assert wait_exit(proc, 60, "the program that hands over to the installer") == 0
        text = wait_for(lambda: installed.exists() and installed.read_text(), 60, "the installer's start")
        lines = text.splitlines()
        assert lines[0] == "alive=0", "the installer started while the program still ran"
        fields = dict(line.strip().split("=", 1) for line in lines[1:])
        self_path = fields["self"]
        folder = host_path(t, self_path).parent
        assert self_path.lower().endswith("\\update.exe") and folder.name.startswith("corvane-update-"), self_path
        assert fields["cwd"].lower() == self_path[:-len("\\update.exe")].lower()
        assert [line.strip() for line in lines if line.strip().startswith("arg=")] == ["arg=/S"]
        # The script deletes itself last: then no second start can follow.
        wait_for(lambda: not (folder / "updater.bat").exists(), 60, "the script's end")
        assert installed.read_text().count("alive=") == 1
    finally:
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
