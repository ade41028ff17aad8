"""Screenshots and the share ops end to end: "cap-req" frames from the platform stand-in to
the real zum-desktop, with stand-ins for the screenshot program, PowerShell and the opener of
the snipping tool (tests/fakes), and under Wine a window of a known colour on the display."""

from __future__ import annotations

import base64
import json
from pathlib import Path

import pytest

from desktopkit import answer, connect_with_shares, wait_ready_file
from pngkit import decode_png, solid_png


class Control:
    """The stand-ins' settings file (FAKE_CONTROL), rewritten between requests."""

    def __init__(self, path: Path):
        self.path = path
        self.set()

    def set(self, **values):
        self.path.write_text("".join(f"{k}={v}\n" for k, v in values.items()))


@pytest.fixture
def stand_ins(target, tmp_path):
    """Environment for zum-desktop: the control file, and on Linux "powershell" and "xdg-open"
    on the search path as the PowerShell stand-in."""
    control = Control(tmp_path / "control.txt")
    env = {"FAKE_CONTROL": target.path(control.path)}
    return control, env


def connect(desktop, platform, tmp_path, env, shares=()):
    share_dirs = []
    for name in shares:
        d = tmp_path / name
        d.mkdir()
        share_dirs.append(d)
    if not desktop.t.windows:
        for name in ("powershell", "xdg-open"):
            (desktop.bindir / name).symlink_to(desktop.t.program("psfake"))
    connect_with_shares(desktop, platform, share_dirs, extra=env)
    return share_dirs


def test_legacy_road_natively(target, desktop, platform, stand_ins, tmp_path):
    if target.windows:
        pytest.skip("Wine's PowerShell is met in test_legacy_road_under_wine")
    control, env = stand_ins
    connect(desktop, platform, tmp_path, env)
    opened, log = tmp_path / "opened.txt", tmp_path / "ps.txt"
    snip = tmp_path / "snip.png"
    snip.write_bytes(solid_png(3000, 1000, (10, 200, 30)))
    common = {"PSFAKE_OPENED": str(opened), "PSFAKE_LOG": str(log)}

    control.set(PSFAKE_PLAY=f"armed|wait-opened|png:{snip}|ok|hang", **common)
    kind, r = answer(platform, "screenshot", {"max_edge": 1500})
    assert kind == "ok", r
    assert list(r) == ["ok", "media_type", "image_b64", "width", "height", "bytes"]
    png = base64.b64decode(r["image_b64"])
    assert (r["width"], r["height"], r["bytes"]) == (1500, 500, len(png))
    w, h, _, rows = decode_png(png)
    assert (w, h) == (1500, 500) and tuple(rows[250][3 * 750:3 * 751]) == (10, 200, 30)
    assert opened.read_text() == "ms-screenclip:\n"
    marker = Path([ln for ln in log.read_text().splitlines() if ln.startswith("marker=")][-1][7:])
    assert not marker.parent.exists()

    opened.unlink()
    control.set(PSFAKE_PLAY="armed|wait-opened|cancelled", **common)
    assert answer(platform, "screenshot", {}) == ("ok", {"ok": False, "cancelled": True})

    control.set(PSFAKE_PLAY="armed|hang", **common)
    kind, r = answer(platform, "screenshot", {"timeout_ms": 3000})
    assert (kind, r) == ("error", "截图超时：等待窗口内没等到新图")


def test_capture_error_with_a_screenshot_program_natively(target, desktop, platform, stand_ins, tmp_path):
    if target.windows:
        pytest.skip("Windows captures the desktop")
    control, env = stand_ins
    env["ZUM_SHOT_HELPER"] = str(target.program("shotfake"))
    connect(desktop, platform, tmp_path, env)
    kind, r = answer(platform, "screenshot", None)
    assert (kind, r) == ("error", "抓屏失败：读不到虚拟屏尺寸（GetSystemMetrics 回了 0×0）——没有可抓的桌面")


def test_share_ops(target, desktop, platform, stand_ins, tmp_path):
    control, env = stand_ins
    a, b = connect(desktop, platform, tmp_path, env, shares=("docs", "O'Brien’s"))
    pa, pb = target.path(a), target.path(b)
    kind, r = answer(platform, "share-list")
    assert kind == "ok" and list(r) == ["shares", "suspended", "account"], r
    assert r["shares"] == [pa, pb] and r["suspended"] is False and "carol" in r["account"], r
    assert answer(platform, "share-rm", {"path": pb}) == ("ok", {"shares": [pa]})
    kind, r = answer(platform, "share-rm", None)
    assert kind == "error" and r.startswith("share-rm 参数错误: "), r
    config = json.loads(desktop.config_file.read_text())
    assert config["shares_by_user"]["carol"] == [pa]

    if target.windows:
        # Wine's PowerShell shows nothing and ends: no folder chosen.
        assert answer(platform, "share-pick", {"default": pa}) == ("ok", {"cancelled": True, "shares": [pa]})
        return
    log = tmp_path / "ps.txt"
    control.set(PSFAKE_PLAY="pick-default", PSFAKE_LOG=str(log))
    assert answer(platform, "share-pick", {"default": pb}) == ("ok", {"path": pb, "shares": [pa, pb]})
    assert f"default={pb}" in log.read_text()
    config = json.loads(desktop.config_file.read_text())
    assert config["shares_by_user"]["carol"] == [pa, pb]
    control.set(PSFAKE_PLAY="")
    assert answer(platform, "share-pick", None) == ("ok", {"cancelled": True, "shares": [pa, pb]})


def test_legacy_road_under_wine(target, desktop, platform, stand_ins, tmp_path):
    if not target.windows:
        pytest.skip("Wine only")
    control, env = stand_ins
    connect(desktop, platform, tmp_path, env)
    assert answer(platform, "screenshot", {}) == ("error", "剪贴板轮询器没能就绪（没等到 armed）")


def test_program_road_under_wine(target, desktop, platform, stand_ins, tmp_path):
    if not target.windows:
        pytest.skip("Wine only")
    control, env = stand_ins
    env["ZUM_SHOT_HELPER"] = target.path(target.program("shotfake"))
    connect(desktop, platform, tmp_path, env)
    ready, argv = tmp_path / "ready.txt", tmp_path / "argv.txt"
    win = target.start("colorwin", "600", "400", "200", "150", "3366cc", target.path(ready),
                       stdout=None, stderr=None)
    try:
        wait_ready_file(win, ready, "the colour window")
        control.set(SHOTFAKE_COPY="frozen", SHOTFAKE_ARGV=target.path(argv))
        kind, r = answer(platform, "screenshot", {})
        assert kind == "ok", r
        args = argv.read_text().split("\n\n")[-2].splitlines()
        assert args[0] == "--out" and args[2] == "--canvas", args
        x, y, sw, sh = (int(v) for v in args[3].split(","))
        assert (x, y) == (0, 0) and sw >= 800 and sh >= 550, args
        folder = args[1].rsplit("\\", 1)[0]
        assert args[4:] == ["--shot", f"{args[3]}={folder}\\frozen-0.png", "--mode", "region"], args
        assert folder.rsplit("\\", 1)[1].startswith("zum-shot-")
        png = base64.b64decode(r["image_b64"])
        w, h, ctype, rows = decode_png(png)
        assert (w, h, ctype) == (sw, sh, 2) and (r["width"], r["height"]) == (sw, sh)
        assert tuple(rows[450][3 * 650:3 * 651]) == (0x33, 0x66, 0xCC)
        # The folder lies in the prefix's own temporary folder; ask the shell there.
        kind, gone = answer(platform, "exec", {"command": f'if exist "{folder}" (echo here) else (echo gone)'})
        assert kind == "ok" and gone["stdout"].strip() == "gone", gone

        kind, r = answer(platform, "screenshot", {"max_edge": 256})
        assert kind == "ok" and max(r["width"], r["height"]) == 256, r

        for code in (10, 40):
            control.set(SHOTFAKE_EXIT=str(code))
            assert answer(platform, "screenshot", {}) == ("ok", {"ok": False, "cancelled": True})
        control.set(SHOTFAKE_EXIT="30", SHOTFAKE_STDERR="boom\\nmore")
        assert answer(platform, "screenshot", {}) == ("error", "截图助手异常（退出码 30）：boom")
        control.set(SHOTFAKE_EXIT="0", SHOTFAKE_STDERR="Screen Recording permission is required")
        assert answer(platform, "screenshot", {}) == ("error", "permission_denied: Screen Recording permission is required")
        control.set(SHOTFAKE_HANG="1")
        assert answer(platform, "screenshot", {"timeout_ms": 4000}) == (
            "error", "截图超时：等待窗口内没完成框选（context deadline exceeded）")
    finally:
        win.kill()
        win.wait(30)
