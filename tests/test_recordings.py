"""Meeting recordings left in the journal are retried at start: a complete one is uploaded into
the library and attached to its meeting, a missing one is dropped, an incomplete one and one
above the limit stay as marked to-dos; the journal goes once nothing is left."""

from __future__ import annotations

import hashlib
import json
import struct
from pathlib import Path

from desktopkit import Desktop, wait_for

TOKEN = "tok-rec"
LIMIT = 209_715_200


def mp4(path: Path, size: int = 0, moov: bool = True) -> Path:
    """An "ftyp" box, then a "moov" box running to the end of the file (or "mdat" without moov);
    size > 0 makes the file that long without writing its bytes."""
    head = struct.pack(">I4s", 24, b"ftyp") + b"isom" + b"\0" * 12
    head += struct.pack(">I4s", 0, b"moov" if moov else b"mdat")
    body = bytes(range(256)) * 400
    path.write_bytes(head + (b"" if size else body))
    if size:
        with open(path, "r+b") as f:
            f.truncate(size)
    return path


def start(desktop: Desktop, platform, jobs: list[dict]) -> Path:
    platform.add_token(TOKEN, username="erin", display_name="Erin")
    desktop.store(token=TOKEN, settings={"base": platform.address})
    journal = desktop.local / "meeting-video-pending.json"
    journal.write_text(json.dumps(jobs, ensure_ascii=False, indent=2))
    desktop.start("--autostart")
    return journal


def job(desktop: Desktop, meeting: int, path: Path, reason: str = "") -> dict:
    j = {"meeting_id": meeting, "path": desktop.t.path(path), "at": "2026-12-17T10:15:00+08:00"}
    if reason:
        j["reason"] = reason
    return j


def journal_state(journal: Path):
    if not journal.exists():
        return None
    return [(j["meeting_id"], j["path"], j.get("reason", "")) for j in json.loads(journal.read_text())]


def test_the_start_uploads_drops_and_marks_what_the_journal_holds(desktop, platform, tmp_path):
    rec = tmp_path / "rec"
    rec.mkdir()
    platform.keep_bodies(str(tmp_path))
    complete = mp4(rec / "meeting-42-20261217-101500.mp4")
    cut = mp4(rec / "meeting-43-20261217-101600.mp4", moov=False)
    big = mp4(rec / "meeting-44-20261217-101700.mp4", size=LIMIT + 1)
    gone = rec / "meeting-45-20261217-101800.mp4"
    p = desktop.t.path
    journal = start(desktop, platform, [job(desktop, 45, gone), job(desktop, 43, cut), job(desktop, 44, big),
                                        job(desktop, 42, complete)])

    attach = platform.wait_request("/api/local/meetings/42/video-attach", timeout=90)
    upload = platform.requests("/api/local/share-file")
    assert len(upload) == 1, [r.raw_query for r in upload]
    up = upload[0]
    data = complete.read_bytes()
    assert up.raw_query == "name=meeting-42-20261217-101500.mp4&mime=video%2Fmp4"
    assert up.headers["Authorization"] == f"Bearer {TOKEN}"
    assert up.headers["Content-Type"] == "application/octet-stream"
    assert up.content_length == str(len(data)) and up.transfer_encoding is None
    assert (up.length, up.sha256) == (len(data), hashlib.sha256(data).hexdigest())
    assert Path(up.body_file).read_bytes() == data
    assert attach.headers["Authorization"] == f"Bearer {TOKEN}"
    assert attach.headers["Content-Type"] == "application/json"
    assert attach.json() == {"node_id": platform.inbox.library[-1]["nodeId"]}

    want = [(43, p(cut), "产物不完整：mp4 没收尾（缺 moov 原子——采集/ffmpeg 没走完收尾，是截断文件）"),
            (44, p(big), f"超过上传上限（{LIMIT + 1} 字节 > {LIMIT} 字节）")]
    wait_for(lambda: journal_state(journal) == want, 60, f"the journal to hold only the marked entries: {want}")
    log = desktop.local / "meeting-video.log"
    text = wait_for(lambda: log.exists() and "共享录像已挂到会议 #42" in log.read_text() and log.read_text(), 60,
                    "the attachment in the recording log")
    assert f"共享录像日记：文件已不在（{p(gone)}），销账" in text
    assert f"共享录像开始上传：会议 #42，{p(complete)}（{len(data)} 字节）" in text
    assert complete.exists(), "the local copy stays"


def test_the_journal_goes_once_every_recording_is_attached(desktop, platform, tmp_path):
    rec = tmp_path / "rec"
    rec.mkdir()
    a = mp4(rec / "a.mp4")
    journal = start(desktop, platform, [job(desktop, 7, a), job(desktop, 8, a)])
    platform.wait_request("/api/local/meetings/8/video-attach", timeout=90)
    wait_for(lambda: not journal.exists(), 60, "the journal file to go")
    # Each meeting of the start's list gets its own copy, in journal order.
    assert [r.path for r in platform.requests() if r.path.startswith("/api/local/") and r.method == "POST"] == [
        "/api/local/share-file", "/api/local/meetings/7/video-attach",
        "/api/local/share-file", "/api/local/meetings/8/video-attach"]
    assert platform.inbox.video_attached == [{"meeting": "7", "body": {"node_id": 101}},
                                             {"meeting": "8", "body": {"node_id": 102}}]
