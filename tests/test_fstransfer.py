"""zum-desktop's file transfers end to end through tunnel file streams: folder archives, byte
ranges, tree uploads, resumable uploads, checksums and change watches, against the platform
stand-in. One connected zum-desktop serves every test of a target."""

from __future__ import annotations

import base64
import gzip
import hashlib
import io
import json
import os
import tarfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote, urlencode

import pytest

from conftest import Target, make_target, start_platform
from desktopkit import Desktop, connect_with_shares, wait_for
from devplatform import Platform

USER = "carol"
# Whole seconds plus 0.7 s: archives carry the time rounded to the nearest second.
STAMP_NS = 1_700_000_000_700_000_000
STAMP_ROUNDED = 1_700_000_001


@dataclass
class Rig:
    t: Target
    p: Platform
    d: Desktop
    share: Path

    @property
    def linux(self) -> bool:
        return not self.t.windows

    def path(self, *parts: str) -> str:
        """A path inside the share as the program names it."""
        return self.t.path(self.share.joinpath(*parts))

    def call(self, method: str, route: str, params, *, body: bytes = b"", headers=None, chunk: int = 32768):
        url = route + "?" + urlencode(params, quote_via=quote)
        return self.p.proxy_request(method, url, body=body, headers=headers, chunk=chunk, timeout=90)


@pytest.fixture(scope="module", params=["linux", "windows"])
def rig(request, wine_session, tmp_path_factory):
    t = make_target(request.param, wine_session)
    tmp = tmp_path_factory.mktemp(f"fstransfer-{request.param}")
    share = tmp / "share"
    share.mkdir()
    p = start_platform()
    try:
        d = Desktop(t, tmp)
        # Blanks around the duration are allowed.
        connect_with_shares(d, p, [share], user=USER, extra={"ZUM_UPLOAD_IDLE_TIMEOUT": " 90s "})
        rig = Rig(t, p, d, share)
        # The first file stream sweeps leftover temporary files; tests then start with that done.
        assert rig.call("GET", "/ls", {"path": rig.path()}).status == 200
        yield rig
    finally:
        t.stop_all()
        p.stop()


def exact(obj: dict) -> bytes:
    """A reply body as the service writes it: compact JSON, keys in byte order, a line feed."""
    return json.dumps(obj, ensure_ascii=False, sort_keys=True, separators=(",", ":")).encode() + b"\n"


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def header(resp, name: str):
    """The values of a forwarded response header, or None."""
    return resp.headers.get(name)


def raw_entries(tgz: bytes) -> tuple[list[tuple[str, str]], bool]:
    """(type, name as written, a PAX path applied) of each tar entry, and whether the archive ends
    with its two zero blocks. Every header must be ustar."""
    data = gzip.decompress(tgz)
    out: list[tuple[str, str]] = []
    pos, pax = 0, {}
    while pos + 512 <= len(data):
        h = data[pos:pos + 512]
        if h == bytes(512):
            return out, data[pos + 512:pos + 1024] == bytes(512)
        assert h[257:265] == b"ustar\x0000", h[257:265]
        size = int(h[124:136].split(b"\0")[0].strip() or b"0", 8)
        typ = chr(h[156])
        name, prefix = h[0:100].split(b"\0")[0], h[345:500].split(b"\0")[0]
        body = data[pos + 512:pos + 512 + size]
        pos += 512 + (size + 511) // 512 * 512
        if typ == "x":
            while body:
                n = int(body.split(b" ", 1)[0])
                key, value = body[:n].split(b" ", 1)[1][:-1].split(b"=", 1)
                pax[key.decode()] = value.decode()
                body = body[n:]
            continue
        full = (prefix + b"/" + name if prefix else name).decode()
        out.append((typ, pax.get("path", full)))
        pax = {}
    return out, False


# ---- "/get" ----

def test_folder_streams_as_tar_gzip(rig):
    root = rig.share / "tree"
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "empty").mkdir()
    files = {"a.txt": b"alpha\n", "sub/b.txt": b"", "sub/deeper/c.bin": bytes(range(256)) * 300,
             "中文名.txt": "内容".encode()}
    for rel, data in files.items():
        (root / rel).write_bytes(data)
    # A link to a folder: archived as a link, never followed.
    os.symlink("sub", root / "link")
    if rig.linux:
        os.mkfifo(root / "pipe")
        os.chmod(root / "a.txt", 0o640)
        os.chmod(root / "sub", 0o750)
    for p in [root / rel for rel in files] + [root / "sub", root / "sub" / "deeper", root / "empty"]:
        os.utime(p, ns=(STAMP_NS, STAMP_NS))

    r = rig.call("GET", "/get", {"path": rig.path("tree")})
    assert r.status == 200, (r.error, r.body[:300])
    assert r.error == ""
    assert header(r, "Content-Type") == ["application/x-tar"]
    assert header(r, "X-Archive-Format") == ["tar+gzip"]
    assert header(r, "X-Tree-Files") == ["1"]

    expected = [("0", "a.txt"), ("5", "empty/"), ("2", "link")]
    if rig.linux:
        expected.append(("6", "pipe"))
    expected += [("5", "sub/"), ("0", "sub/b.txt"), ("5", "sub/deeper/"), ("0", "sub/deeper/c.bin"),
                 ("0", "中文名.txt")]
    entries, complete = raw_entries(r.body)
    assert entries == expected
    assert complete

    seen = {}
    with tarfile.open(fileobj=io.BytesIO(r.body), mode="r|gz") as tf:
        for m in tf:
            seen[m.name] = (m, tf.extractfile(m).read() if m.isfile() else None)
    assert list(seen) == [name.rstrip("/") for _, name in expected]
    for rel, data in files.items():
        m, got = seen[rel]
        assert m.isfile() and m.size == len(data) and got == data, rel
    for rel in ("empty", "sub", "sub/deeper"):
        assert seen[rel][0].isdir(), rel
    link = seen["link"][0]
    assert link.issym() and link.linkname == ""
    assert seen["中文名.txt"][0].pax_headers.get("path") == "中文名.txt"
    for rel in list(files) + ["sub", "sub/deeper", "empty"]:
        m = seen[rel][0]
        assert (m.mtime, m.uid, m.gid, m.uname, m.gname) == (STAMP_ROUNDED, 0, 0, "", ""), rel
    if rig.linux:
        assert seen["pipe"][0].isfifo()
        assert seen["a.txt"][0].mode == 0o640
        assert seen["sub"][0].mode == 0o750


RANGES = [  # Range header, status, Content-Range, bytes
    ("bytes=0-99", 206, "bytes 0-99/1000", slice(0, 100)),
    ("bytes=990-", 206, "bytes 990-999/1000", slice(990, 1000)),
    ("bytes=-10", 206, "bytes 990-999/1000", slice(990, 1000)),
    ("bytes=-5000", 206, "bytes 0-999/1000", slice(0, 1000)),
    ("bytes=100-5000", 206, "bytes 100-999/1000", slice(100, 1000)),
    ("bytes=0-1,5-6", 200, None, slice(0, 1000)),
    ("items=0-9", 200, None, slice(0, 1000)),
    (None, 200, None, slice(0, 1000)),
]

UNSATISFIABLE = [
    ("bytes=1000-", "起始位置超出文件大小 1000"),
    ("bytes=50-10", "非法 Range"),
    ("bytes=-0", "非法 Range"),
]


def test_file_ranges(rig):
    data = bytes((i * 7) % 251 for i in range(1000))
    (rig.share / "ranged.bin").write_bytes(data)
    params = {"path": rig.path("ranged.bin")}
    for rng, status, content_range, part in RANGES:
        r = rig.call("GET", "/get", params, headers={"Range": rng} if rng else None)
        assert (r.status, r.error) == (status, ""), (rng, r.body[:200])
        assert r.body == data[part], rng
        assert header(r, "Content-Type") == ["application/octet-stream"], rng
        assert header(r, "Content-Length") == [str(len(data[part]))], rng
        assert header(r, "X-Content-Size") == ["1000"], rng
        assert header(r, "Content-Range") == ([content_range] if content_range else None), rng
    for rng, hint in UNSATISFIABLE:
        r = rig.call("GET", "/get", params, headers={"Range": rng})
        assert r.status == 416, (rng, r.body)
        assert header(r, "Content-Range") == ["bytes */1000"], rng
        assert header(r, "Content-Type") == ["application/json; charset=utf-8"], rng
        assert r.body == exact({"error": "range_not_satisfiable", "hint": hint}), rng


def test_sha_is_cached_until_the_file_changes(rig):
    f = rig.share / "summed.bin"
    data = os.urandom(100000)
    f.write_bytes(data)
    want = {"path": rig.path("summed.bin"), "sha256": sha(data), "size": len(data)}
    for cached in (False, True):
        r = rig.call("GET", "/sha", {"path": want["path"]})
        assert r.body == exact({"cached": cached, **want})
    os.utime(f, ns=(STAMP_NS, STAMP_NS))
    assert rig.call("GET", "/sha", {"path": want["path"]}).json()["cached"] is False


# ---- "/put" of a tree ----

def tgz(entries) -> bytes:
    """A gzip-compressed tar; entries: (name, type, data or link target, mode)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as tf:
        for name, typ, data, mode in entries:
            ti = tarfile.TarInfo(name)
            ti.type, ti.mode, ti.mtime = typ, mode, 1_600_000_000
            if typ == tarfile.SYMTYPE:
                ti.linkname = data
                tf.addfile(ti)
            elif typ == tarfile.DIRTYPE:
                tf.addfile(ti)
            else:
                ti.size = len(data)
                tf.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


def test_tree_upload_writes_the_archive_and_skips_what_it_must(rig):
    body = tgz([
        ("top.txt", tarfile.REGTYPE, b"top\n", 0o444),
        ("dir", tarfile.DIRTYPE, None, 0o755),
        ("dir/inner.txt", tarfile.REGTYPE, b"inner", 0o777),
        ("中文/文件.txt", tarfile.REGTYPE, "你好".encode(), 0o644),
        ("../evil.txt", tarfile.REGTYPE, b"evil", 0o644),
        ("/abs.txt", tarfile.REGTYPE, b"abs", 0o644),
        ("ln", tarfile.SYMTYPE, "top.txt", 0o777),
        ("logs/x.log", tarfile.REGTYPE, b"log", 0o644),
    ])
    # Small body frames: the archive crosses many of them.
    r = rig.call("POST", "/put", [("path", rig.path("up")), ("layout", "tree"), ("exclude", "*.log")],
                 body=body, chunk=100)
    assert r.status == 200, (r.error, r.body)
    assert r.body == exact({
        "files": 3, "layout": "tree", "op": "put", "path": rig.path("up"), "remove_failed": 0, "removed": 0,
        "skipped": [
            {"path": "../evil.txt", "reason": "路径逃出解包目标（zip-slip 防护）"},
            {"path": "abs.txt", "reason": "绝对路径条目（zip-slip 防护）"},
            {"path": "ln", "reason": "符号链接/特殊条目（解包不落）"},
            {"path": "logs/x.log", "reason": "--exclude 命中（glob: *.log）"},
        ]})
    up = rig.share / "up"
    assert (up / "top.txt").read_bytes() == b"top\n"
    assert (up / "dir" / "inner.txt").read_bytes() == b"inner"
    assert (up / "中文" / "文件.txt").read_bytes() == "你好".encode()
    assert sorted(p.name for p in up.iterdir()) == ["dir", "top.txt", "中文"]
    assert not (rig.share / "evil.txt").exists()
    if rig.linux:
        assert (up / "top.txt").stat().st_mode & 0o777 == 0o644
        assert (up / "dir" / "inner.txt").stat().st_mode & 0o777 == 0o755


def test_tree_upload_in_mirror_mode_prunes_what_the_archive_lacks(rig):
    dest = rig.share / "mirror"
    (dest / "olddir").mkdir(parents=True)
    (dest / "logsdir").mkdir()
    for rel in ("stale.txt", ".zum-tmp-12345", "keep.log", "logsdir/a.log", "top.txt"):
        (dest / rel).write_bytes(b"old")
    body = tgz([("top.txt", tarfile.REGTYPE, b"new", 0o644)])
    r = rig.call("POST", "/put", [("path", rig.path("mirror")), ("layout", "tree"), ("mirror", "1"),
                                  ("exclude", "*.log")], body=body)
    assert r.body == exact({"files": 1, "layout": "tree", "op": "put", "path": rig.path("mirror"),
                            "remove_failed": 0, "removed": 2, "skipped": []}), r.error
    assert sorted(str(p.relative_to(dest)).replace("\\", "/") for p in dest.rglob("*")) == \
        [".zum-tmp-12345", "keep.log", "logsdir", "logsdir/a.log", "top.txt"]
    assert (dest / "top.txt").read_bytes() == b"new"


# ---- resumable uploads ----

def test_resumable_upload_in_chunks_with_one_sent_again(rig):
    (rig.share / "big").mkdir()
    target = rig.path("big", "data.bin")
    data = os.urandom(300000)
    init = {"path": target, "size": str(len(data)), "digest": sha(data), "chunk": "100000"}
    r = rig.call("POST", "/put/init", init)
    assert r.status == 200, r.body
    opened = r.json()
    uid = opened["upload_id"]
    assert len(uid) == 32 and all(c in "0123456789abcdef" for c in uid)
    assert r.body == exact({"chunk": 100000, "expires_in": 90, "offset": 0, "ok": True, "upload_id": uid})

    def chunk(offset: int, part: bytes):
        return rig.call("POST", "/put/chunk", {"upload_id": uid, "offset": str(offset)}, body=part)

    assert chunk(0, data[:100000]).body == exact({"offset": 100000, "ok": True})
    assert chunk(100000, data[100000:200000]).body == exact({"offset": 200000, "ok": True})
    # The reply was lost: the same chunk again is accepted without being stored twice.
    assert chunk(100000, data[100000:200000]).body == exact({"offset": 200000, "ok": True})
    gap = chunk(250000, data[250000:])
    assert gap.status == 409
    assert gap.body == exact({"error": "offset_gap", "offset": 200000,
                              "hint": "offset 250000 大于当前已收 200000（跳号）——请从 offset=200000 续发"})
    # The client starts over: the same parameters resume the same session.
    again = rig.call("POST", "/put/init", init)
    assert again.body == exact({"chunk": 100000, "expires_in": 90, "offset": 200000, "ok": True, "upload_id": uid})
    assert chunk(200000, data[200000:]).body == exact({"offset": 300000, "ok": True})

    done = rig.call("POST", "/put/commit", {"upload_id": uid})
    assert done.status == 200, done.body
    assert done.body == exact({"bytes": 300000, "chunks": 3, "digest": sha(data), "layout": "file", "ok": True,
                               "op": "put", "path": target, "resumed_from": 200000})
    written = (rig.share / "big" / "data.bin").read_bytes()
    assert written == data and sha(written) == sha(data)
    assert [p.name for p in (rig.share / "big").iterdir()] == ["data.bin"]
    gone = rig.call("POST", "/put/commit", {"upload_id": uid})
    assert gone.status == 410
    assert gone.body == exact({"error": "upload_gone", "hint": "上传会话不存在或已过期，请重新 init"})


def test_upload_with_a_wrong_digest_leaves_the_target_untouched(rig):
    (rig.share / "keep").mkdir()
    (rig.share / "keep" / "kept.txt").write_bytes(b"original")
    wrong = sha(b"other")
    r = rig.call("POST", "/put/init", {"path": rig.path("keep", "kept.txt"), "size": "5", "digest": wrong})
    assert r.status == 200, r.body
    opened = r.json()
    assert opened["chunk"] == 8388608 and opened["offset"] == 0
    uid = opened["upload_id"]
    assert rig.call("POST", "/put/chunk", {"upload_id": uid, "offset": "0"}, body=b"hello").body == \
        exact({"offset": 5, "ok": True})
    done = rig.call("POST", "/put/commit", {"upload_id": uid})
    assert done.status == 400
    assert done.body == exact({
        "actual": sha(b"hello"), "error": "digest_mismatch", "expected": wrong,
        "hint": f"sha256 不符：期望 {wrong}，实测 {sha(b'hello')}（已删临时件，目标未被改动）"})
    assert (rig.share / "keep" / "kept.txt").read_bytes() == b"original"
    assert [p.name for p in (rig.share / "keep").iterdir()] == ["kept.txt"]
    assert rig.call("POST", "/put/chunk", {"upload_id": uid, "offset": "5"}).status == 410


# ---- "/watch" ----

def test_watch_answers_a_change_made_while_it_waits(rig):
    root = rig.share / "watched"
    root.mkdir()
    (root / "a").write_text("1")
    got = {}
    start = time.monotonic()
    th = threading.Thread(target=lambda: got.setdefault(
        "r", rig.call("GET", "/watch", {"path": rig.path("watched"), "interval": "1", "maxwait": "60"})))
    th.start()
    # Keep changing the tree until the watch answers: some change falls after its first digest.
    n = 0
    while th.is_alive() and n < 160:
        time.sleep(0.5)
        (root / f"new{n}").write_text("x")
        n += 1
    th.join(90)
    r = got["r"]
    assert r.status == 200, (r.error, r.body)
    j = r.json()
    assert list(j) == ["changed", "digest", "path", "truncated"]
    assert j["changed"] is True and j["path"] == rig.path("watched") and j["truncated"] is False
    assert len(j["digest"]) == 64 and all(c in "0123456789abcdef" for c in j["digest"])
    assert time.monotonic() - start < 45, "the watch answered at its deadline (60 s), not at the change"


def test_watch_of_a_quiet_tree_answers_unchanged_at_its_deadline(rig):
    (rig.share / "quiet").mkdir()
    start = time.monotonic()
    r = rig.call("GET", "/watch", {"path": rig.path("quiet"), "interval": "1", "maxwait": "1"})
    assert r.status == 200, r.body
    assert r.json()["changed"] is False
    assert 1 <= time.monotonic() - start < 60, "the watch outlived its deadline"


def test_watch_ends_when_the_platform_closes_its_stream(rig):
    (rig.share / "abandoned").mkdir()
    p = rig.p
    rid = p.new_id()
    mark = p.mark()
    ours = lambda r: r.get("id") == rid  # noqa: E731
    p.send({"type": "proxy-open", "id": rid, "payload": {"host": "local.fs", "port": 0}})
    assert p.wait_frame("proxy-ack", match=ours, since=mark, timeout=30).get("ok") is True
    url = "/watch?" + urlencode({"path": rig.path("abandoned"), "interval": "30", "maxwait": "60"}, quote_via=quote)
    p.send({"type": "proxy-http", "id": rid, "payload": {"method": "GET", "url": url, "headers": {}}})
    p.send({"type": "proxy-req-end", "id": rid, "payload": {"err": ""}})
    time.sleep(1)  # the watch is into its first wait
    p.send({"type": "proxy-end", "id": rid})
    # The forwarded request fails on its closed stream and ends with its own "proxy-end".
    end = p.wait_frame("proxy-end", match=ours, since=mark, timeout=45)  # the watch itself would answer at 60 s
    assert end.get("error", "").startswith("请求本机服务失败: "), end.data
    answered = [r.type for r in p.frames() if r.seq > mark and ours(r) and r.type in ("proxy-http-resp", "proxy-data")]
    assert answered == []
    # The desktop carries on serving.
    (rig.share / "abandoned" / "f").write_bytes(b"after")
    r = rig.call("GET", "/get", {"path": rig.path("abandoned", "f")})
    assert (r.status, r.body) == (200, b"after")


# ---- a body cut in its middle ----

def temp_files(folder: Path) -> list[str]:
    return [p.name for p in folder.iterdir() if p.name.startswith(".zum-tmp-")]


PIECE = 32768


def send_cut_write(rig, conn, folder: Path, pieces: int) -> str:
    """Opens a stream on conn and starts a "/write" onto folder/kept.bin with `pieces` pieces of
    32 KiB of its body but not its end; returns the stream id once the request has written
    every byte sent into its temporary file."""
    p = rig.p
    rid = p.new_id()
    mark = p.mark()
    p.send({"type": "proxy-open", "id": rid, "payload": {"host": "local.fs", "port": 0}}, conn=conn)
    assert p.wait_frame("proxy-ack", match=lambda r: r.get("id") == rid, since=mark, timeout=30).get("ok") is True
    url = "/write?" + urlencode({"path": rig.path(folder.name, "kept.bin")}, quote_via=quote)
    p.send({"type": "proxy-http", "id": rid, "payload": {"method": "POST", "url": url, "headers": {}}}, conn=conn)
    piece = base64.b64encode(os.urandom(PIECE)).decode()
    for _ in range(pieces):
        p.send({"type": "proxy-body", "id": rid, "payload": {"b64": piece}}, conn=conn)

    def all_taken():
        return [n for n in temp_files(folder) if (folder / n).stat().st_size == pieces * PIECE]
    wait_for(all_taken, 60, "the write to take its body into its temporary file")
    return rid


def cut_folder(rig, name: str) -> Path:
    folder = rig.share / name
    folder.mkdir()
    (folder / "kept.bin").write_bytes(b"old")
    return folder


def start_cut_write(rig, name: str, pieces: int = 16):
    """Starts a "/write" onto folder `name`/kept.bin (holding b"old") with `pieces` of its 32 KiB
    pieces (half of a 1 MiB body by default); returns (folder, stream id, connection, mark) once
    the write is under way."""
    folder = cut_folder(rig, name)
    conn = rig.p.wait_ready(timeout=60)
    mark = rig.p.mark()
    rid = send_cut_write(rig, conn, folder, pieces)
    return folder, rid, conn, mark


def assert_write_left_nothing(folder: Path):
    wait_for(lambda: not temp_files(folder), 60, "the cut write to remove its temporary file")
    assert (folder / "kept.bin").read_bytes() == b"old"
    assert sorted(p.name for p in folder.iterdir()) == ["kept.bin"]


# (pieces of the first write's 1 MiB body sent, pieces of a second write behind it or None)
DROP_CASES = {
    "half-the-body": (16, None),
    "all-the-body-without-its-end": (32, None),
    "with-a-second-request-behind-it": (32, 16),
}


@pytest.mark.parametrize("case", list(DROP_CASES))
def test_write_cut_by_a_dropped_tunnel_ends_without_leaving_its_temporary_file(rig, case):
    first, second = DROP_CASES[case]
    folders = [cut_folder(rig, f"dropped-{case}-{i}") for i in range(2 if second else 1)]
    conn = rig.p.wait_ready(timeout=60)
    send_cut_write(rig, conn, folders[0], first)
    if second:
        send_cut_write(rig, conn, folders[1], second)
    # The rest of the bodies and their ends never come.
    rig.p.drop(conn=conn)
    rig.p.wait_closed(conn, timeout=30)
    for folder in folders:
        assert_write_left_nothing(folder)
    # The desktop comes back and serves as before.
    rig.p.wait_ready(timeout=60)
    kept = rig.path(folders[0].name, "kept.bin")
    r = rig.call("POST", "/write", {"path": kept}, body=b"new")
    assert r.body == exact({"bytes": 3, "op": "write", "path": kept}), r.error


def test_write_whose_stream_the_platform_closes_in_its_body_ends_at_once(rig):
    folder, rid, conn, mark = start_cut_write(rig, "closed")
    rig.p.send({"type": "proxy-end", "id": rid}, conn=conn)
    # Its own end comes long before the 180 s time limit of a forwarded request.
    end = rig.p.wait_frame("proxy-end", match=lambda r: r.get("id") == rid, since=mark, timeout=60)
    assert end.get("error", "").startswith("请求本机服务失败: "), end.data
    assert_write_left_nothing(folder)
