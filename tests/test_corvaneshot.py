"""CorvaneShot from the outside: version, help, every kind of command-line error and the errors
of loading the frozen shots, with their exit codes and output channels; the diagnostic modes;
under Wine the overlay driven by xdotool and a message poster (snippost), and the pin window."""

from __future__ import annotations

import os
import re
import subprocess

import pytest

from desktopkit import wait_for
from pngkit import decode_png, rgb_png, solid_png

USAGE = (
    "用法:\n"
    "  CorvaneShot --out <png> --canvas <x,y,w,h> --shot <x,y,w,h>=<png> [--shot …] [--mode region|window|screen]\n"
    "  CorvaneShot --pin <png> --at <x,y> [--scale 2]\n"
    "  CorvaneShot --selfcheck <png> [--canvas … --shot …]\n"
    "  CorvaneShot --probe-pick <x,y>\n"
    "  CorvaneShot --pw-probe <outdir> [--pw-probe-fallback]   # 真机自证：按窗口自抓内容这条路可用\n"
    "\n"
    "退出码: 0=完成(图已写 --out) 10=用户取消 20=权限不足 30=出错 40=已在别处办妥(复制/存盘/钉图)\n"
).encode()


def stderr_of(proc) -> bytes:
    """Standard error without the lines that Wine itself may add."""
    return b"".join(l for l in proc.stderr.splitlines(keepends=True) if not l.startswith(b"wine:"))


def built_version(target) -> str:
    cache = (target.build / "CMakeCache.txt").read_text()
    return re.search(r"^ZUM_VERSION:STRING=(.*)$", cache, re.M).group(1)


def test_version_and_help_go_to_standard_output(target):
    p = target.run("CorvaneShot", "--version")
    assert (p.returncode, p.stdout, stderr_of(p)) == (0, f"CorvaneShot {built_version(target)}\n".encode(), b"")

    # help is looked at before version, and a flag ignores a value after "=".
    for args in (["--help"], ["--version", "--help=no"], ["--pin", "p.png", "--help"]):
        p = target.run("CorvaneShot", *args)
        assert (p.returncode, p.stdout, stderr_of(p)) == (0, USAGE, b""), args


@pytest.mark.parametrize("args, line", [
    (["-h"], "无法识别的参数: -h"),
    (["shot.png"], "无法识别的参数: shot.png"),
    (["--bogus=1"], "无法识别的参数: --bogus=1"),
    (["--out"], "--out 缺少值"),
    (["--pw-probe"], "--pw-probe 缺少值（输出目录）"),
    (["--mode", "Region"], "--mode 只认 region|window|screen，收到 Region"),
    (["--shot", "0,0,1920,1080"], "--shot 缺少 = 分隔: 0,0,1920,1080"),
    (["--shot", "0,0,1920=a.png"], '--shot: 矩形要 x,y,w,h 四段，收到 "0,0,1920"'),
    (["--canvas", "0,0,1e400,1"], '--canvas: 第 3 段不是数：\"1e400\"'),
    (["--at", "10"], '--at: 点要 x,y 两段，收到 "10"'),
    (["--at", "10,x"], '--at: 点不是两个数："10,x"'),
    (["--probe-pick", "NaN,1"], '--probe-pick: 点不是两个数："NaN,1"'),
    (["--scale", "abc"], '--scale: 不是数："abc"'),
    (["--scale", "Inf"], '--scale: 不是数："Inf"'),
    (["--auto-exit-ms", "1.5"], '--auto-exit-ms: 不是整数："1.5"'),
    (["--dump-toolbar", "0,0,1"], '--dump-toolbar: 矩形要 x,y,w,h 四段，收到 "0,0,1"'),
    (["--version", "--mode", "x", "-v"], "--mode 只认 region|window|screen，收到 x"),
])
def test_a_command_line_error_is_one_line_and_the_usage_with_exit_30(target, args, line):
    p = target.run("CorvaneShot", *args)
    assert p.returncode == 30
    assert p.stdout == b""
    assert stderr_of(p) == f"CorvaneShot: {line}\n".encode() + USAGE


def test_load_errors_are_one_line_with_exit_30(target, tmp_path):
    good = tmp_path / "good.png"
    good.write_bytes(solid_png(4, 2, (10, 20, 30)))
    text = tmp_path / "text.png"
    text.write_bytes(b"not a picture")
    missing = tmp_path / "missing.png"
    g, t, m = target.path(good), target.path(text), target.path(missing)

    cases = [
        ([], "没有 --shot，没图可标注", True),
        (["--canvas", "0,0,100,100"], "没有 --shot，没图可标注", True),
        (["--shot", f"0,0,4,2={m}"], f"读不到冻结图 {m}: ", False),
        (["--shot", f"0,0,0,2={m}"], f"读不到冻结图 {m}: ", False),
        (["--shot", f"0,0,4,2={t}"], f"冻结图不是合法 PNG（{t}）: ", False),
        (["--shot", f"0,0,0,2={g}"], f"冻结图矩形非法（{g}）", True),
        (["--shot", f"0,0,4,2={g}", "--shot", f"4,0,4,-2={g}"], f"冻结图矩形非法（{g}）", True),
        # --selfcheck asks for a shot before it loads anything.
        (["--selfcheck", target.path(tmp_path / "s.png")], "--selfcheck 需要至少一个 --shot（没图没得渲染）", True),
        (["--selfcheck", target.path(tmp_path / "s.png"), "--shot", f"0,0,4,2={t}"], f"冻结图不是合法 PNG（{t}）: ", False),
        # Every other mode that works on the shots loads them first.
        (["--dump-toolbar", "0,0,10,10", "--shot", f"0,0,4,2={t}"], f"冻结图不是合法 PNG（{t}）: ", False),
    ]
    for args, line, whole in cases:
        p = target.run("CorvaneShot", "--out", target.path(tmp_path / "out.png"), *args)
        err = stderr_of(p).decode()
        assert (p.returncode, p.stdout) == (30, b""), (args, err)
        assert err.endswith("\n") and err.count("\n") == 1, (args, err)
        want = f"CorvaneShot: {line}"
        assert err == want + "\n" if whole else err.startswith(want) and len(err) > len(want) + 1, (args, err)
    assert not (tmp_path / "out.png").exists()


# --- diagnostic modes (both targets: the toolbar and the scripted session are portable) ---

@pytest.mark.parametrize("bar, shots, frame", [
    # Room below the selection: the toolbar goes there.
    ("100,100,400,300", ["0,0,1920,1080"], "toolbar frame=40,408,460,84"),
    # A selection over the whole display: the toolbar goes inside it.
    ("0,0,1920,1080", ["0,0,1920,1080"], "toolbar frame=1454,988,460,84"),
    # A display left of the primary one.
    ("-1800,100,400,300", ["-1920,0,1920,1080", "0,0,1920,1080"], "toolbar frame=-1860,408,460,84"),
])
def test_dump_toolbar_prints_the_frame_and_every_button(target, tmp_path, bar, shots, frame):
    shot = tmp_path / "shot.png"
    shot.write_bytes(solid_png(8, 6, (1, 2, 3)))
    args = [a for r in shots for a in ("--shot", f"{r}={target.path(shot)}")]
    p = target.run("CorvaneShot", "--dump-toolbar", bar, *args)
    assert (p.returncode, stderr_of(p)) == (0, b""), p.stderr
    lines = p.stdout.decode().split("\n")
    assert lines[0] == frame and lines[-1] == "", lines
    fx, fy, fw, fh = map(int, frame.split("=")[1].split(","))
    names = []
    for line in lines[1:-1]:
        m = re.fullmatch(r"  (.{14}|\S{15,}) center=(-?\d+),(-?\d+) rect=(-?\d+),(-?\d+),(\d+),(\d+)", line)
        assert m, line
        name, cx, cy, x, y, w, h = m.group(1).rstrip(), *map(int, m.groups()[1:])
        names.append(name)
        assert (cx, cy) == (x + w // 2, y + h // 2), line
        assert fx <= x and x + w <= fx + fw and fy <= y and y + h <= fy + fh, line
    assert names[:2] == ["tool:pointer", "tool:rect"] and names[-1] == "move(抓手)", names
    # Padded to 14 code points, not display columns.
    assert "  move(抓手)       center=" in p.stdout.decode()


def test_dump_toolbar_without_a_toolbar_fails(target, tmp_path):
    shot = tmp_path / "shot.png"
    shot.write_bytes(solid_png(8, 6, (1, 2, 3)))
    p = target.run("CorvaneShot", "--dump-toolbar", "10,10,0,0", "--shot", f"0,0,800,600={target.path(shot)}")
    assert (p.returncode, p.stdout, stderr_of(p)) == (30, b"", "CorvaneShot: 该选区下没有工具条（选区为空？）\n".encode())


def pixel(png: bytes, x: int, y: int):
    w, h, ctype, rows = decode_png(png)
    n = 3 if ctype == 2 else 4
    return tuple(rows[y][x * n:x * n + n])


def test_selfcheck_writes_the_frame_and_the_export(target, tmp_path):
    shot = tmp_path / "shot.png"
    shot.write_bytes(solid_png(400, 300, (0, 0, 255)))
    frame = tmp_path / "out.d" / "frame"
    frame.parent.mkdir()
    p = target.run("CorvaneShot", "--selfcheck", target.path(frame), "--shot", f"0,0,400,300={target.path(shot)}")
    export = tmp_path / "out.d" / "frame-export.png"
    assert (p.returncode, stderr_of(p)) == (0, b""), p.stderr
    assert p.stdout.decode() == (f"selfcheck ok canvas=0,0,400,300 toolbar=true out={target.path(frame)} "
                                 f"export={target.path(export)}\n")
    w, h, _, _ = decode_png(frame.read_bytes())
    assert (w, h) == (400, 300)
    # The dimmed desktop outside the selection, the shot itself inside it.
    assert pixel(frame.read_bytes(), 5, 5)[:3] != (0, 0, 255)
    assert pixel(frame.read_bytes(), 100, 60)[:3] == (0, 0, 255)
    # The export is the selection (72, 48)-(288, 186) with the rectangle from (112, 88).
    data = export.read_bytes()
    w, h, _, _ = decode_png(data)
    assert (w, h) == (216, 138)
    assert pixel(data, 5, 5)[:3] == (0, 0, 255)
    assert pixel(data, 40, 80)[:3] != (0, 0, 255), "the rectangle's left edge"
    assert pixel(data, 60, 80)[:3] == (0, 0, 255), "inside the rectangle"


# --- the overlay and the pin window under Wine ---

OVERLAY, PIN = "CorvaneShotOverlayWindow", "CorvaneShotPinWindow"
RED, BLUE = (200, 30, 30), (30, 30, 200)


@pytest.fixture
def wintarget(target):
    if not target.windows:
        pytest.skip("only Windows has the overlay window")
    return target


def xdo(t, *args: str) -> None:
    display = (t.build / "wine-session" / "display").read_text().strip()
    subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display}, check=True, timeout=60,
                   stdin=subprocess.DEVNULL, capture_output=True)


def snippost(t, *args: str) -> str:
    # Wine's desktop may take a long while on a busy machine: a generous bound.
    r = t.run("snippost", *args, timeout=300)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r.stdout.decode()


def start_overlay(t, tmp_path, *extra: str, out: bool = True):
    """CorvaneShot over an 800 × 600 shot at (0, 0), red left half and blue right half, once
    its window is up; returns the process and the --out path."""
    shot = tmp_path / "halves.png"
    if not shot.exists():
        shot.write_bytes(rgb_png(800, 600, lambda x, y: RED if x < 400 else BLUE))
    dest = tmp_path / "out.png"
    args = ["--shot", f"0,0,800,600={t.path(shot)}", *(["--out", t.path(dest)] if out else []), *extra]
    # Output through files: a pin window the program starts must not hold our pipes open.
    outputs = (tmp_path / "stdout", tmp_path / "stderr")
    with open(outputs[0], "wb") as out, open(outputs[1], "wb") as err:
        proc = t.start("CorvaneShot", *args, stdout=out, stderr=err)
    proc.outputs = outputs
    assert snippost(t, "wait", OVERLAY, "60").split() == ["0", "0", "800", "600"]
    return proc, dest


def ended(proc, timeout: float = 120):
    """Exit code, standard output and standard error (without Wine's own lines) of the overlay."""
    proc.wait(timeout=timeout)
    out, err = (f.read_bytes() for f in proc.outputs)
    return proc.returncode, out, b"".join(l for l in err.splitlines(keepends=True) if not l.startswith(b"wine:"))


def drag(t, x0, y0, x1, y1) -> None:
    xdo(t, "mousemove", str(x0), str(y0), "mousedown", "1", "mousemove", str((x0 + x1) // 2), str((y0 + y1) // 2),
        "mousemove", str(x1), str(y1), "mouseup", "1")


def test_auto_exit_ends_the_overlay_with_ten(wintarget, tmp_path):
    proc, dest = start_overlay(wintarget, tmp_path, "--auto-exit-ms", "1500")
    rc, out, err = ended(proc)
    assert (rc, out, err) == (10, b"", "CorvaneShot: --auto-exit-ms 到点，自动收场（排障用）\n".encode())
    assert not dest.exists()


def test_a_dragged_selection_and_enter_write_the_shots_pixels(wintarget, tmp_path):
    proc, dest = start_overlay(wintarget, tmp_path)
    drag(wintarget, 300, 200, 500, 400)
    xdo(wintarget, "key", "Return")
    rc, out, err = ended(proc)
    assert (rc, out, err) == (0, b"", b"")
    w, h, _, _ = decode_png(dest.read_bytes())
    assert (w, h) == (200, 200)
    assert pixel(dest.read_bytes(), 50, 100)[:3] == RED
    assert pixel(dest.read_bytes(), 150, 100)[:3] == BLUE


@pytest.mark.parametrize("way", ["escape twice", "right click"])
def test_cancelling_the_overlay_gives_ten_and_no_file(wintarget, tmp_path, way):
    proc, dest = start_overlay(wintarget, tmp_path)
    if way == "escape twice":
        drag(wintarget, 300, 200, 500, 400)
        xdo(wintarget, "key", "Escape")
        xdo(wintarget, "key", "Escape")
    else:
        xdo(wintarget, "mousemove", "100", "100", "click", "3")
    assert ended(proc) == (10, b"", b"")
    assert not dest.exists()


def test_done_without_out_fails_with_thirty(wintarget, tmp_path):
    proc, dest = start_overlay(wintarget, tmp_path, out=False)
    drag(wintarget, 300, 200, 500, 400)
    xdo(wintarget, "key", "Return")
    assert ended(proc) == (30, b"", "CorvaneShot: 没有 --out，图没地方写\n".encode())


def test_copy_ends_with_forty(wintarget, tmp_path):
    proc, dest = start_overlay(wintarget, tmp_path)
    drag(wintarget, 300, 200, 500, 400)
    xdo(wintarget, "key", "ctrl+c")
    assert ended(proc) == (40, b"", b"")
    assert not dest.exists()


def test_pin_hands_the_selection_to_a_pin_window_that_escape_closes(wintarget, tmp_path):
    proc, dest = start_overlay(wintarget, tmp_path)
    drag(wintarget, 300, 200, 500, 400)
    xdo(wintarget, "key", "p")
    assert ended(proc) == (40, b"", b"")
    # The second copy shows the picture at the canvas origin with the selection's size.
    assert snippost(wintarget, "wait", PIN, "60").split() == ["0", "0", "200", "200"]
    probe = wintarget.run("CorvaneShot", "--probe-pick", "10.7,20")
    assert probe.returncode == 0, probe.stderr
    lines = probe.stdout.decode().splitlines()
    assert lines[0] == "probe 10,20"
    assert any(f'class="{PIN}"' in l and " vis=1 ex=0x80088 " in l and l.endswith("rect=0,0,200,200")
               for l in lines[3:]), lines
    xdo(wintarget, "mousemove", "100", "100", "click", "1", "key", "Escape")
    snippost(wintarget, "gone", PIN, "60")


@pytest.mark.parametrize("make, line", [
    (None, "CorvaneShot: 读不到钉图: "),
    (b"not a picture", "CorvaneShot: 钉图不是合法 PNG: "),
])
def test_pin_errors(wintarget, tmp_path, make, line):
    pin = tmp_path / "pin.png"
    if make is not None:
        pin.write_bytes(make)
    p = wintarget.run("CorvaneShot", "--pin", wintarget.path(pin), "--at", "0,0")
    err = stderr_of(p).decode()
    assert (p.returncode, p.stdout) == (30, b""), err
    assert err.startswith(line) and err.endswith("\n") and err.count("\n") == 1, err


@pytest.mark.parametrize("typed", [True, False])
def test_save_writes_the_typed_path_and_a_dismissed_dialog_cancels(wintarget, tmp_path, typed):
    proc, dest = start_overlay(wintarget, tmp_path)
    drag(wintarget, 300, 200, 500, 400)
    xdo(wintarget, "key", "ctrl+s")
    snippost(wintarget, "wait", "#32770", "60")  # the save dialog
    saved = tmp_path / "saved.png"
    if typed:
        xdo(wintarget, "key", "ctrl+a")
        xdo(wintarget, "type", "--delay", "20", wintarget.path(saved))
        xdo(wintarget, "key", "Return")
        assert ended(proc) == (40, b"", b"")
        w, h, _, _ = decode_png(saved.read_bytes())
        assert (w, h) == (200, 200)
        assert pixel(saved.read_bytes(), 50, 100)[:3] == RED
    else:
        xdo(wintarget, "key", "Escape")
        assert ended(proc) == (10, b"", b"")
        assert not saved.exists()
    assert not dest.exists()


def test_a_double_resolution_shot_exports_at_its_own_pixels(wintarget, tmp_path):
    shot = tmp_path / "halves.png"
    shot.write_bytes(rgb_png(1600, 1200, lambda x, y: RED if x < 800 else BLUE))
    proc, dest = start_overlay(wintarget, tmp_path)
    drag(wintarget, 300, 200, 500, 400)
    xdo(wintarget, "key", "Return")
    assert ended(proc) == (0, b"", b"")
    w, h, _, _ = decode_png(dest.read_bytes())
    assert (w, h) == (400, 400)
    assert pixel(dest.read_bytes(), 100, 200)[:3] == RED
    assert pixel(dest.read_bytes(), 300, 200)[:3] == BLUE


def test_a_drawn_rectangle_and_chinese_text_are_in_the_output(wintarget, tmp_path):
    # CJK glyphs draw only under a Chinese locale; typed CJK never arrives through xdotool.
    shot = tmp_path / "halves.png"
    shot.write_bytes(rgb_png(800, 600, lambda x, y: RED if x < 400 else BLUE))
    dest = tmp_path / "out.png"
    outputs = (tmp_path / "stdout", tmp_path / "stderr")
    with open(outputs[0], "wb") as out, open(outputs[1], "wb") as err:
        proc = wintarget.start("CorvaneShot", "--shot", f"0,0,800,600={wintarget.path(shot)}", "--out",
                               wintarget.path(dest), env={"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"},
                               stdout=out, stderr=err)
    proc.outputs = outputs
    snippost(wintarget, "wait", OVERLAY, "60")
    drag(wintarget, 200, 100, 700, 500)
    xdo(wintarget, "key", "r")
    drag(wintarget, 250, 150, 350, 350)
    xdo(wintarget, "key", "t")
    xdo(wintarget, "mousemove", "550", "200", "click", "1")
    snippost(wintarget, "chars", OVERLAY, "中文")
    xdo(wintarget, "key", "Return")  # the text is placed
    xdo(wintarget, "key", "Return")  # done
    assert ended(proc) == (0, b"", b"")
    data = dest.read_bytes()
    w, h, _, rows = decode_png(data)
    assert (w, h) == (500, 400)
    first = (250, 51, 61)  # the palette's first colour
    assert pixel(data, 50, 100)[:3] == first, "the rectangle's left edge"
    assert pixel(data, 100, 100)[:3] == RED, "inside the rectangle"
    # Ink of the two characters to the right of the click, on the blue half.
    n = len(rows[0]) // w
    ink = {tuple(rows[y][x * n:x * n + 3]) for x in range(350, 420) for y in range(100, 140)} - {BLUE}
    assert ink, "no text drawn"


def colour_window(t, tmp_path, mode: str):
    """The helper window at (300, 200), 200 × 150, live colour 3366cc, once it is painted; in the
    frozen shot of start_overlay its place is red and blue."""
    ready = tmp_path / f"ready-{mode}.txt"
    win = t.start("colorwin", "300", "200", "200", "150", "3366cc", t.path(ready), mode, stdout=None, stderr=None)
    wait_for(lambda: ready.exists() or win.poll() is not None, 120, "the colour window")
    assert ready.exists(), f"the colour window ended with {win.returncode}"
    return win


# The helper's child button on the screen: (20, 30) in the window, 90 × 40, painted green.
BUTTON_RECT, BUTTON_TEXT, BUTTON_GREEN = (320, 230, 90, 40), "Snap it", (0x22, 0xAA, 0x44)


def test_a_clicked_window_exports_its_live_colour_over_the_frozen_pixels(wintarget, tmp_path):
    colour_window(wintarget, tmp_path, "plain")
    proc, dest = start_overlay(wintarget, tmp_path)
    xdo(wintarget, "mousemove", "350", "250")
    xdo(wintarget, "mousemove", "360", "260", "click", "1")
    xdo(wintarget, "key", "Return")
    rc, out, err = ended(proc)
    assert (rc, out, err) == (0, b"", b"")
    data = dest.read_bytes()
    assert decode_png(data)[:2] == (200, 150)
    assert pixel(data, 20, 75)[:3] == (0x33, 0x66, 0xCC), "left of the shot's colour edge"
    assert pixel(data, 180, 75)[:3] == (0x33, 0x66, 0xCC), "right of the shot's colour edge"


def test_alt_and_a_click_on_a_child_button_export_the_buttons_live_pixels(wintarget, tmp_path):
    colour_window(wintarget, tmp_path, "button")
    proc, dest = start_overlay(wintarget, tmp_path)
    # With Alt held the picker asks the accessibility tree for the element under the cursor.
    xdo(wintarget, "keydown", "alt", "mousemove", "350", "245")
    xdo(wintarget, "mousemove", "360", "250", "click", "1", "keyup", "alt")
    xdo(wintarget, "key", "Return")
    rc, out, err = ended(proc)
    assert (rc, out, err) == (0, b"", b"")
    data = dest.read_bytes()
    w, h, _, rows = decode_png(data)
    assert (w, h) == BUTTON_RECT[2:]
    # The frozen shot has red and blue there (its colour edge runs through the button): every
    # pixel is the live button's green.
    n = len(rows[0]) // w
    assert {tuple(r[x * n:x * n + 3]) for r in rows for x in range(w)} == {BUTTON_GREEN}


def test_probe_pick_over_a_child_button_names_the_window_and_the_button(wintarget, tmp_path):
    colour_window(wintarget, tmp_path, "button")
    p = wintarget.run("CorvaneShot", "--probe-pick", "350.9,245")
    assert (p.returncode, stderr_of(p)) == (0, b""), p.stderr
    lines = p.stdout.decode().splitlines()
    x, y, bw, bh = BUTTON_RECT
    assert lines[:4] == [
        "probe 350,245",
        '  window  rect=300,200,200,150 title="colour"',
        f'  control rect={x},{y},{bw},{bh} title="{BUTTON_TEXT}"',
        "  z-order (top 8):",
    ]
    assert 1 <= len(lines[4:]) <= 8 and all(l.startswith("    #") for l in lines[4:]), lines
