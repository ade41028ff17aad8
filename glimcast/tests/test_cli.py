"""Black-box checks of the built glimcast program (under Wine for the Windows build).

GLIMCAST_EXE is the program, GLIMCAST_RUNNER the wrapper that runs it (empty natively) and
GLIMCAST_TESTWIN, for the Windows build, a helper that opens a window with a given title.
"""
import json
import os
import subprocess
import time

import pytest

EXE = os.environ["GLIMCAST_EXE"]
RUNNER = os.environ.get("GLIMCAST_RUNNER", "")
TESTWIN = os.environ.get("GLIMCAST_TESTWIN", "")
OPTION_VARS = ["CAPTURE_CURSOR", "CAPTURE_SOURCE_TYPE", "EMPTY_EXIT_SECS", "LIST_SOURCES", "SOURCE_ID",
               "LIVEKIT_URL", "LIVEKIT_TOKEN", "GLIMCAST_LOG"]


def command(exe, *args):
    return ([RUNNER] if RUNNER else []) + [exe, *args]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in OPTION_VARS}
    env["LANG"] = "C.UTF-8"
    env.update(extra)
    return env


def run(*args, **env):
    p = subprocess.run(command(EXE, *args), env=clean_env(**env), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def test_version():
    assert run("--version") == (0, "glimcast 0.3.0\n", "")


def test_help():
    code, out, err = run("--help")
    assert (code, err) == (0, "")
    assert "[OPTIONS]" in out and "--capture-source-type" in out and "[env: EMPTY_EXIT_SECS]" in out


@pytest.mark.parametrize("args,env,needle", [
    (["--record-mp4", "C:\\rec.mp4"], {}, "'--record-mp4'"),
    (["--publish-audio"], {}, "'--publish-audio'"),
    (["--record-fps", "5"], {}, "'--record-fps'"),
    (["--empty-exit-secs", "5", "--empty-exit-secs", "6"], {}, "cannot be used multiple times"),
    (["--capture-source-type", "generic"], {}, "'generic'"),
    (["--capture-cursor=true"], {}, "'--capture-cursor'"),
    (["--source-id", "-1"], {}, "--source-id"),
    (["--list-sources", "--source-id", "abc"], {}, "'abc'"),
    ([], {"CAPTURE_CURSOR": "1"}, "CAPTURE_CURSOR"),
])
def test_usage_errors_exit_two_with_nothing_on_stdout(args, env, needle):
    # The room variables are set: a usage error comes before any room work.
    code, out, err = run(*args, LIVEKIT_URL="wss://127.0.0.1:9/rtc", LIVEKIT_TOKEN="t", **env)
    assert (code, out) == (2, "")
    assert err.startswith("error: ") and needle in err
    assert "For more information, try '--help'." in err


@pytest.mark.parametrize("env,message", [
    ({}, "LIVEKIT_URL is not set"),
    ({"LIVEKIT_TOKEN": "t"}, "LIVEKIT_URL is not set"),
    ({"LIVEKIT_URL": "wss://127.0.0.1:9/rtc"}, "LIVEKIT_TOKEN is not set"),
    ({"LIVEKIT_URL": "wss://127.0.0.1:9/rtc", "LIVEKIT_TOKEN": "t"},
     "failed to connect to the room: this build of glimcast has no meeting-room client"),
])
def test_room_setup_failures_exit_101(env, message):
    code, out, err = run(**env)
    assert (code, out) == (101, "")
    assert err == f"glimcast: {message}\n"


def list_sources():
    code, out, err = run("--list-sources")
    assert (code, err) == (0, "")
    assert out.endswith("\n") and out.count("\n") == 1
    items = json.loads(out)
    assert isinstance(items, list)
    for item in items:
        assert list(item) == ["id", "kind", "title"]
        assert isinstance(item["id"], int) and item["id"] >= 0
        assert item["kind"] in ("screen", "window") and item["title"]
    kinds = [i["kind"] for i in items]
    assert kinds == sorted(kinds, key=lambda k: k != "screen"), "screens come first"
    return out, items


@pytest.mark.skipif(bool(TESTWIN), reason="the Windows build lists the real desktop")
def test_list_sources_without_a_desktop_is_empty():
    out, _ = list_sources()
    assert out == "[]\n"


@pytest.mark.skipif(not TESTWIN, reason="needs the Windows build and its test window")
def test_list_sources_shows_screens_then_a_known_window():
    title = 'glimcast 黑盒 "quoted" \\ back/slash'
    win = subprocess.Popen(command(TESTWIN, title, "180"), env=clean_env(), stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE)
    try:
        assert win.stdout.readline().strip() == b"ready"
        deadline = time.monotonic() + 90
        while True:
            out, items = list_sources()
            if any(i["kind"] == "window" and i["title"] == title for i in items):
                break
            assert time.monotonic() < deadline, "the test window never showed in the list: " + out
            time.sleep(0.2)
        assert items[0]["kind"] == "screen"
        assert '"quoted\\" \\\\ back/slash' in out  # escaped by the program, slash left alone
    finally:
        win.stdin.close()
        try:
            win.wait(timeout=20)
        except subprocess.TimeoutExpired:
            win.kill()
            win.wait()
