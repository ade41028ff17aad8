"""The tray menu of zum-desktop under Wine, its rows chosen from outside: a helper (traypost)
waits for the tray's hidden window and posts the menu's WM_COMMAND, as a click on a row would."""

from __future__ import annotations

import json
import subprocess

import pytest

from conftest import WINE_RUN
from desktopkit import wait_exit, wait_for
from test_update import logged, start_connected

AUTOSTART, DISCONNECT, UPGRADE, ABOUT, QUIT = 1005, 1006, 1007, 1008, 1009
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def post(t, *ids: int) -> None:
    # Wine's desktop may take a long while to come up on a busy machine: a generous bound.
    r = t.run("traypost", "20", *map(str, ids), timeout=300)
    assert r.returncode == 0, r.stderr.decode(errors="replace")


def run_value(t, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(WINE_RUN), "reg", *args, RUN_KEY, "/v", "zum-desktop", *(["/f"] if args == ("delete",) else [])],
                          env=t.env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


@pytest.fixture
def windows_desktop(desktop):
    if not desktop.t.windows:
        pytest.skip("only Windows has a tray")
    run_value(desktop.t, "delete")  # the prefix is shared
    yield desktop
    run_value(desktop.t, "delete")


def test_rows_do_their_work_and_the_hidden_upgrade_row_nothing(windows_desktop, platform):
    d, t = windows_desktop, windows_desktop.t
    platform.set_manifest("2.5.0")
    start_connected(d, platform, user="gus")
    wait_for(lambda: logged(d, "检查更新：已是最新（2.5.0）"), 60, "the first connect's check")

    post(t, UPGRADE, DISCONNECT)  # handled in this order
    platform.wait_closed(timeout=60)
    post(t, AUTOSTART)
    wait_for(lambda: run_value(t, "query").returncode == 0, 60, "the auto-start value")
    post(t, AUTOSTART)
    wait_for(lambda: run_value(t, "query").returncode != 0, 60, "the auto-start value to go")
    log = d.debug_log.read_text()
    assert "正在下载" not in log and "升级失败" not in log, log

    post(t, QUIT)
    assert wait_exit(d.procs[0], 60, "zum-desktop after the quit row") == 0


def test_the_upgrade_row_works_once_an_update_is_known(windows_desktop, platform):
    d, t = windows_desktop, windows_desktop.t
    platform.set_manifest("9.9.9", "/dl/pkg.zip", sha256="00")
    start_connected(d, platform, user="hal")
    wait_for(lambda: logged(d, "检查更新：发现新版本 9.9.9（当前 2.5.0）"), 60, "the first connect's check")
    post(t, UPGRADE)
    failed = "升级失败：升级包不是 Windows 安装程序：" + platform.url + "/dl/pkg.zip"
    wait_for(lambda: logged(d, failed), 60, "the upgrade row's failure")
    assert not platform.requests("/dl/pkg.zip")
    assert d.procs[0].poll() is None


def test_the_about_row_shows_the_brand_the_version_and_one_button(windows_desktop):
    d, t = windows_desktop, windows_desktop.t
    d.start("--autostart", extra={"BRAND_NAME": ""})
    post(t, ABOUT)
    r = t.run("boxread", "60", timeout=300)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    box = json.loads(r.stdout.decode())
    assert box == {
        "caption": "Corvane 本机连接",
        "texts": ["版本 v2.5.0\n\n把本机能力接进 Corvane：在电脑上执行命令、读写共享目录、在本机与手机之间传文件。"
                  "登录即连接，App 退出即断开。"],
        "buttons": ["好"],
    }
    # The box closed: the about row's work ended, so quitting ends the program.
    post(t, QUIT)
    assert d.procs[0].wait(60) == 0
