"""Screen publishing, the source list and meeting audio end to end: "cap-req" frames from the
platform stand-in to the real zum-desktop, which starts the real glimcast or its stand-in."""

from __future__ import annotations

import hashlib
import json
import os
import re
import select
import subprocess
import time
from pathlib import Path

import pytest

from desktopkit import answer, connect_with_shares, wait_for

ROOM = {"url": "wss://room.example", "token": "room-token", "meeting_id": 812}


class Stand:
    """zum-desktop connected, with glimcast (the real one or the stand-in) and a control file
    that steers the stand-in between requests."""

    def __init__(self, desktop, platform, tmp: Path, program: str, extra=None):
        self.t = desktop.t
        self.desktop = desktop
        self.platform = platform
        self.control = tmp / "glimfake.control"
        self.control.write_text("")
        self.log = tmp / "glimfake.log"
        self.beat = tmp / "beat"
        self.share = tmp / "localshare"
        self.err = b""  # zum-desktop's standard error, as far as it was read
        shared = tmp / "share"
        shared.mkdir()
        p = self.t.path
        env = {"GLIMCAST_BIN": p(self.t.program(program)), "LOCAL_SHARE_DIR": p(self.share),
               "FAKE_CONTROL": p(self.control), "GLIMFAKE_LOG": p(self.log), "GLIMFAKE_HEARTBEAT": p(self.beat)}
        env.update(extra or {})
        connect_with_shares(desktop, platform, [shared], extra=env)

    def steer(self, **values: str) -> None:
        self.control.write_text("".join(f"{k}={v}\n" for k, v in values.items()))

    def logged_runs(self, n: int = 1, timeout: float = 60) -> list[list[str]]:
        """The stand-in's runs once n of them are logged whole: a busy machine may answer the
        request before the stand-in it started has written its log."""
        wait_for(lambda: len(self.runs()) >= n and all(r[-1] == "logged" for r in self.runs()), timeout,
                 f"{n} logged run(s) of the stand-in")
        return self.runs()

    def runs(self) -> list[list[str]]:
        """The stand-in's logged runs, each as its lines."""
        runs: list[list[str]] = []
        for line in self.log.read_text().splitlines() if self.log.exists() else []:
            if line.startswith("run "):
                runs.append([])
            runs[-1].append(line)
        return runs

    def assert_gone(self) -> None:
        """The heartbeat of the stand-in stopped: its process has ended."""
        first = self.beat.read_text()
        time.sleep(1.5)
        assert self.beat.read_text() == first, "the stand-in still runs"

    def stderr_so_far(self) -> str:
        """What zum-desktop has written to standard error so far; it goes on running."""
        fd = self.desktop.procs[0].stderr.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self.err += chunk
        return self.err.decode("utf-8", "replace")

    def stderr(self) -> str:
        """What zum-desktop wrote to standard error, once it was ended."""
        proc = self.desktop.procs[0]
        proc.terminate()
        try:
            _, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate(timeout=30)
        return (self.err + err).decode("utf-8", "replace")


def ok(platform, op, payload=None, timeout=60):
    kind, r = answer(platform, op, payload, timeout=timeout)
    assert kind == "ok", (op, r)
    return r


def test_publish_requests_are_checked_before_glimcast_starts(desktop, platform, tmp_path):
    s = Stand(desktop, platform, tmp_path, "glimfake")
    for payload, want in [
        ({"token": "t"}, "缺少 url/token（云端应现铸 -screen 令牌）"),
        ({"url": "u", "token": "t", "source_kind": "generic"}, "source_kind 只认 screen/window"),
        ({"url": "u", "token": "t", "source_id": 7}, "source_id 必须配 source_kind"),
    ]:
        assert ok(platform, "screen-publish", payload) == {"ok": False, "error": want}
    kind, r = answer(platform, "screen-publish", "not json")
    assert kind == "error" and r.startswith("screen-publish 参数错误: "), r
    assert ok(platform, "meeting-audio", {"url": "u"}) == {"ok": False,
                                                           "error": "缺少 url/token（云端应现铸 -rec 伴生令牌）"}
    assert ok(platform, "screen-publish-stop") == {"ok": True, "note": "没有正在进行的共享"}
    assert ok(platform, "meeting-audio-stop") == {"ok": True, "stopped": False}
    assert s.runs() == []


def test_the_real_glimcast_ends_at_once(desktop, platform, tmp_path):
    s = Stand(desktop, platform, tmp_path, "glimcast")
    r = ok(platform, "screen-publish", ROOM)
    assert r["ok"] is False
    assert r["error"].startswith("起播失败: glimcast 起播即退（exit status 101）"), r

    r = ok(platform, "screen-publish", {**ROOM, "record": True})
    assert r["ok"] is False
    assert r["error"].startswith("起播失败: glimcast 起播即退（exit status 2）： "), r
    assert "--record-mp4" in r["error"], r
    assert (s.share / "recordings").is_dir()
    assert list((s.share / "recordings").iterdir()) == []

    sources = ok(platform, "screen-sources")
    assert sources["ok"] is True, sources
    assert isinstance(sources["sources"], list)
    if not s.t.windows:
        assert sources["sources"] == []
    for src in sources["sources"]:
        assert list(src) == ["id", "kind", "title"] and src["kind"] in ("screen", "window"), src

    # No audio tap: nothing starts. With one, this glimcast refuses --publish-audio.
    assert ok(platform, "meeting-audio", ROOM) == {
        "ok": False, "error": "缺少系统声采集组件（macos-audiotap）——请升级本机连接"}


def test_the_real_glimcast_refuses_meeting_audio(desktop, platform, tmp_path):
    tap = tmp_path / "tap"
    tap.write_text("x")
    s = Stand(desktop, platform, tmp_path, "glimcast", extra={"GLIMCAST_AUDIOTAP": desktop.t.path(tap)})
    exited = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 系统声采集进程退出: exit status 2$", re.M)
    r = ok(platform, "meeting-audio", ROOM)
    if r.get("ok") is True:
        # A machine too busy to start glimcast within the program's start check (0.6 s): its
        # refusal then ends it later, which its exit line shows. The reply of an early end is
        # checked with a generous check in the unit tests.
        wait_for(lambda: exited.search(s.stderr_so_far()), 60, "glimcast's exit line")
    else:
        assert r == {"ok": False, "error": "系统声采集起播失败（见本机连接日志）"}
    # The stop takes the mutex after the watcher, which logs before it lets go.
    assert ok(platform, "meeting-audio-stop") == {"ok": True, "stopped": False}
    err = s.stderr()
    assert exited.search(err), err
    assert "--publish-audio" in err, "glimcast's own usage error goes to our standard error"


def test_a_share_runs_until_it_is_stopped(desktop, platform, tmp_path):
    s = Stand(desktop, platform, tmp_path, "glimfake")
    s.steer(GLIMFAKE_STDERR="warming up")
    start = time.monotonic()
    r = ok(platform, "screen-publish", {**ROOM, "source_kind": "window", "source_id": 33, "empty_exit_secs": 20},
           timeout=120)
    assert time.monotonic() - start >= 7.5  # the reply waits out the warm-up
    assert r == {"ok": True, "pid": r["pid"], "meeting_id": 812}
    (run,) = s.logged_runs()
    assert run == [f"run pid={r['pid']}", "arg=--capture-cursor", "arg=--capture-source-type", "arg=window",
                   "arg=--source-id", "arg=33", "arg=--empty-exit-secs", "arg=20",
                   "env LIVEKIT_URL=wss://room.example", "env LIVEKIT_TOKEN=room-token", "logged"]
    wait_for(s.beat.exists, 30, "the stand-in's heartbeat")

    stop = ok(platform, "screen-publish-stop", timeout=120)
    assert stop == {"ok": True, "record_path": "", "has_record": False, "record_bytes": 0}
    s.assert_gone()
    assert ok(platform, "screen-publish-stop") == {"ok": True, "note": "没有正在进行的共享"}


def test_a_recorded_share_is_uploaded_and_attached_once_it_stops(desktop, platform, tmp_path):
    s = Stand(desktop, platform, tmp_path, "glimfake", extra={"GLIMFAKE_MP4": "complete"})
    r = ok(platform, "screen-publish", {**ROOM, "record": True}, timeout=120)
    assert r == {"ok": True, "pid": r["pid"], "meeting_id": 812}
    (recording,) = (s.share / "recordings").iterdir()
    assert re.fullmatch(r"meeting-812-\d{8}-\d{6}\.mp4", recording.name), recording.name
    (run,) = s.logged_runs()
    assert run[1:5] == ["arg=--capture-cursor", "arg=--capture-source-type", "arg=screen", "arg=--record-mp4"]
    assert run[5] == "arg=" + s.t.path(recording)
    assert not platform.requests("/api/local/share-file"), "nothing is uploaded while the share runs"

    data = recording.read_bytes()
    stop = ok(platform, "screen-publish-stop", timeout=120)
    assert stop == {"ok": True, "record_path": s.t.path(recording), "has_record": True, "record_bytes": len(data)}
    s.assert_gone()

    attach = platform.wait_request("/api/local/meetings/812/video-attach", timeout=120)
    (up,) = platform.requests("/api/local/share-file")
    assert up.raw_query == f"name={recording.name}&mime=video%2Fmp4"
    assert up.headers["Authorization"] == "Bearer tok-carol"
    assert up.headers["Content-Type"] == "application/octet-stream"
    assert up.content_length == str(len(data)) and up.transfer_encoding is None
    assert (up.length, up.sha256) == (len(data), hashlib.sha256(data).hexdigest())
    assert attach.headers["Authorization"] == "Bearer tok-carol"
    assert attach.headers["Content-Type"] == "application/json"
    (stored,) = [f for f in platform.inbox.library if f["name"] == recording.name]
    assert (stored["mime"], stored["length"]) == ("video/mp4", len(data))
    assert attach.json() == {"node_id": stored["nodeId"]}

    journal = desktop.local / "meeting-video-pending.json"
    wait_for(lambda: not journal.exists(), 60, "the journal file to go")
    log = desktop.local / "meeting-video.log"
    text = wait_for(lambda: log.exists() and "共享录像已挂到会议 #812" in log.read_text() and log.read_text(), 60,
                    "the attachment in the recording log")
    assert f"共享录像开始上传：会议 #812，{s.t.path(recording)}（{len(data)} 字节）" in text
    assert recording.read_bytes() == data, "the local copy stays"


def test_a_share_that_cannot_start_reports_its_error(desktop, platform, tmp_path):
    s = Stand(desktop, platform, tmp_path, "glimfake")
    s.steer(GLIMFAKE_EXIT="101", GLIMFAKE_STDERR="no room\\nclient")
    r = ok(platform, "screen-publish", ROOM)
    assert r == {"ok": False, "error": "起播失败: glimcast 起播即退（exit status 101）： no room client"}


def test_sources_of_the_stand_in(desktop, platform, tmp_path):
    s = Stand(desktop, platform, tmp_path, "glimfake")
    listed = '[{"id":18446744073709551615,"kind":"screen","title":"主屏"},{"b":1,"a":[]}]'
    s.steer(GLIMFAKE_SOURCES=listed)
    frame = platform.cap_request("screen-sources")
    resp = frame["resp"] if isinstance(frame["resp"], str) else json.dumps(frame["resp"], ensure_ascii=False,
                                                                           separators=(",", ":"))
    assert resp == '{"ok":true,"sources":' + listed + "}", frame
    s.steer(GLIMFAKE_SOURCES="null")
    assert ok(platform, "screen-sources")["error"].startswith("枚举结果解析失败: ")
    s.steer(GLIMFAKE_EXIT="3")
    assert ok(platform, "screen-sources") == {"ok": False, "error": "枚举屏幕/窗口失败: exit status 3"}
    s.steer(GLIMFAKE_SOURCES_HANG="1")
    start = time.monotonic()
    assert ok(platform, "screen-sources", timeout=120) == {
        "ok": False, "error": "枚举屏幕/窗口失败: context deadline exceeded"}
    assert time.monotonic() - start >= 9.5


def test_meeting_audio_of_the_stand_in(desktop, platform, tmp_path):
    tap = tmp_path / "tap"
    tap.write_text("x")
    s = Stand(desktop, platform, tmp_path, "glimfake", extra={"GLIMCAST_AUDIOTAP": desktop.t.path(tap)})
    r = ok(platform, "meeting-audio", ROOM)
    assert r == {"ok": True, "pid": r["pid"], "meeting_id": 812}
    (run,) = s.logged_runs()
    assert run[1:] == ["arg=--publish-audio", "env LIVEKIT_URL=wss://room.example", "env LIVEKIT_TOKEN=room-token",
                       "logged"]
    wait_for(s.beat.exists, 30, "the stand-in's heartbeat")
    assert ok(platform, "meeting-audio-stop", timeout=120) == {"ok": True, "stopped": True}
    s.assert_gone()
    assert ok(platform, "meeting-audio-stop") == {"ok": True, "stopped": False}
