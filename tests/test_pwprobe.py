"""CorvaneShot's capture probe (--pw-probe) under Wine: the start line, one line per target, the
summary and the verdict, the files of the probed targets, the forced raise path, and an output
folder that cannot be made. Under Wine no browser candidate exists, so the verdict is never
ALL_PASS; the probe leaves windows of kept processes on the display, so these tests run last."""

from __future__ import annotations

import re

import pytest

from desktopkit import wait_exit
from pngkit import decode_png

# "这台机器上找不到 Chromium 系浏览器（试了 5 个候选）: " in the form %+q prints it.
NO_BROWSER = ('[3/4] chromium SKIP reason="\\u8fd9\\u53f0\\u673a\\u5668\\u4e0a\\u627e\\u4e0d\\u5230 Chromium '
              '\\u7cfb\\u6d4f\\u89c8\\u5668\\uff08\\u8bd5\\u4e86 5 \\u4e2a\\u5019\\u9009\\uff09: ')
NAMES = ["notepad", "explorer", "chromium", "dialog32770"]
RESULT = re.compile(
    r'\[(\d)/4\] (\w+) class="[^"]*" title="(?:[^"\\]|\\.)*" rect=-?\d+,-?\d+,\d+,\d+ reused=[01] '
    r'method=(\w*) ok=(true|false) final_blank=(?:true|false) pw_blank=(true|false) pw_ink=(\d\.\d{3}) '
    r'ink=\d\.\d{3} pw_magenta=\d\.\d{3} screen_magenta=\d\.\d{3} png=(\S+) pass=(true|false) cand=\d+ '
    r'probed=\d+ final_hwnd=0x[0-9a-f]+$')


@pytest.fixture
def wintarget(target):
    if not target.windows:
        pytest.skip("only Windows has the probe's windows")
    return target


def run_probe(t, tmp_path, *extra: str):
    """Exit code, standard output lines and standard error (without Wine's own lines)."""
    # Output through files: a started target process must not hold our pipes open.
    outputs = (tmp_path / "stdout", tmp_path / "stderr")
    out_dir = tmp_path / "probe" / "out"
    with open(outputs[0], "wb") as out, open(outputs[1], "wb") as err:
        proc = t.start("CorvaneShot", "--pw-probe", t.path(out_dir), *extra, stdout=out, stderr=err)
    # Four bounded waits (8 + 10 + 15 + 6 s) plus the clean-up; generous on a busy machine.
    wait_exit(proc, 300, "the probe")
    lines = outputs[0].read_text(encoding="utf-8").splitlines()
    err = b"".join(l for l in outputs[1].read_bytes().splitlines(keepends=True) if not l.startswith(b"wine:"))
    return proc.returncode, lines, err, out_dir


def check_report(t, lines, out_dir, fallback: bool):
    """The lines in order; returns the result lines of the probed targets by name."""
    assert lines[0] == f"pw-probe start out={t.path(out_dir)} force_fallback={'true' if fallback else 'false'}"
    body = lines[1:]
    per_target = [l for l in body if l.startswith("[")]
    assert [l.split()[1] for l in per_target] == NAMES, body
    assert [l.split()[0] for l in per_target] == [f"[{i}/4]" for i in range(1, 5)]
    assert any(l.startswith(NO_BROWSER) for l in per_target), per_target
    probed = {}
    passes = fails = skips = 0
    for l in per_target:
        if " SKIP reason=" in l:
            skips += 1
            assert l.isascii(), l
            continue
        m = RESULT.match(l)
        assert m, l
        probed[m.group(2)] = m
        passes += m.group(8) == "true"
        fails += m.group(8) == "false"
    i = body.index(per_target[-1]) + 1
    assert body[i] == f"pw-probe summary targets=4 pass={passes} fail={fails} skip={skips} out={t.path(out_dir)}"
    assert body[i + 1] == "pw-probe verdict=NOT_ALL_PASS"
    for l in body[i + 2:]:
        assert l.startswith("pw-probe warn: 窗口还开着（name="), l
    # The completer's image for every target that got one, the screen copy for every probed one.
    for name, m in probed.items():
        assert m.group(7) == f"pw-{name}.png"
        assert (out_dir / f"pw-{name}.png").exists() == (m.group(4) == "true"), name
        w, h = (int(v) for v in re.search(r"rect=-?\d+,-?\d+,(\d+),(\d+)", m.group(0)).groups())
        assert decode_png((out_dir / f"screen-{name}.png").read_bytes())[:2] == (w, h), name
    return probed


@pytest.mark.wine_last
def test_the_probe_reports_every_target_and_never_all_pass_without_a_browser(wintarget, tmp_path):
    rc, lines, err, out_dir = run_probe(wintarget, tmp_path)
    assert (rc, err) == (30, b""), lines
    probed = check_report(wintarget, lines, out_dir, fallback=False)
    # The own message box always appears, and Notepad is there under Wine.
    assert {"notepad", "dialog32770"} <= set(probed), lines


@pytest.mark.wine_last
def test_the_fallback_probe_takes_the_raise_path_for_every_target(wintarget, tmp_path):
    rc, lines, err, out_dir = run_probe(wintarget, tmp_path, "--pw-probe-fallback")
    assert (rc, err) == (30, b""), lines
    probed = check_report(wintarget, lines, out_dir, fallback=True)
    assert probed, lines
    for name, m in probed.items():
        assert (m.group(3), m.group(5), m.group(6)) == ("raise", "true", "0.000"), m.group(0)


def test_an_output_folder_that_cannot_be_made_is_one_error_line(wintarget, tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    bad = wintarget.path(tmp_path / "file") + "\\out"
    r = wintarget.run("CorvaneShot", "--pw-probe", bad, timeout=120)
    err = b"".join(l for l in r.stderr.splitlines(keepends=True) if not l.startswith(b"wine:")).decode()
    assert (r.returncode, r.stdout) == (30, b"")
    assert err.startswith(f"CorvaneShot: 建不了输出目录 {bad}: ") and err.count("\n") == 1 and err.endswith("\n"), err
