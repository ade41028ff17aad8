"""CorvaneShot's command line from the outside: version, help, every kind of command-line error
and the errors of loading the frozen shots, with their exit codes and output channels."""

from __future__ import annotations

import re

import pytest

from pngkit import solid_png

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
        # Every mode that works on the shots loads them first.
        (["--selfcheck", target.path(tmp_path / "s.png")], "没有 --shot，没图可标注", True),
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
