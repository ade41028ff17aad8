"""The file service and TCP targets through the tunnel, end to end: the platform stand-in opens
"local.fs" or a loopback target with "proxy-open" and forwards requests to the real zum-desktop.

One desktop with its shares serves the whole module per target: under Wine a start costs
seconds, and a second desktop in the same Wine session would hand over to the first.
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import io
import json
import os
import socket
import tarfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional
from urllib.parse import quote, urlencode

import pytest

from conftest import Target, make_target, start_platform
from desktopkit import Desktop, connect_with_shares

JSON_TYPE = ["application/json; charset=utf-8"]
NO_SHARES = "本机还没有共享目录：请在本机执行 zum share add <目录>（共享只能本机操作）"
BAD_TARGET = "参数错误（host/port 1-65535）"
NOT_ALLOWED = "目标不在允许网段（当前仅本机回环 127.0.0.1/::1）"
NOT_READY = "代理通道未就绪"
SEND_FAILED = "请求本机服务失败: "
BUILD_FAILED = "请求构造失败: "
T0 = 1_700_000_000  # modification times given to the fixture tree


def outside_hint(n: int) -> str:
    return f"路径不在任何共享目录内（已共享 {n} 个目录，如需访问请在本机执行 zum share add）"


def err(code: str, hint: str) -> dict:
    return {"error": code, "hint": hint}


def pairs(v):
    """A JSON value with every object as its list of (key, value) pairs: compares key order too."""
    if isinstance(v, dict):
        return [(k, pairs(x)) for k, x in v.items()]
    if isinstance(v, list):
        return [pairs(x) for x in v]
    return v


def pieces(r) -> list[int]:
    """Decoded sizes of the "proxy-data" frames of a forwarded request."""
    return [len(base64.b64decode(f.data["payload"]["b64"])) for f in r.frames if f.type == "proxy-data"]


def check_json(r, status: int, expected) -> None:
    """A file-service JSON reply: status, content type, one trailing line feed, the exact value
    with its key order, a clean end of the stream."""
    assert r.error == "", (r.error, r.status, r.body)
    assert (r.status, r.json()) == (status, expected), r.body.decode(errors="replace")
    assert pairs(r.json()) == pairs(expected), "key order"
    assert r.headers.get("Content-Type") == JSON_TYPE, r.headers
    assert r.body.endswith(b"\n") and not r.body.endswith(b"\n\n")
    for length in r.headers.get("Content-Length", []):
        assert int(length) == len(r.body)
    assert r.host == "pipe"
    assert [f.type for f in r.frames][:2] == ["proxy-ack", "proxy-http-resp"]
    assert r.frames[-1].type == "proxy-end" and "error" not in r.frames[-1].data


# ---- a loopback HTTP/1.1 server that records what arrives ----

@dataclass
class Seen:
    method: str
    target: str
    headers: list  # (name, value) as received
    body: bytes
    complete: bool  # the body arrived to its end

    def header(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]


@dataclass
class Reply:
    status: int = 200
    reason: str = "OK"
    headers: list = field(default_factory=list)
    body: bytes = b""


class LoopServer:
    """127.0.0.1 port 0; one thread per connection. A connection that starts with "RAW" is a
    raw byte stream (recorded, answered with bytes of its own); anything else is one HTTP/1.1
    request, answered by `route(seen)` and closed."""

    def __init__(self, route: Callable[[Seen], Optional[Reply]]):
        self.route = route
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.seen: list[Seen] = []
        self.raw: list[dict] = []  # {"data": bytes, "closed": bool}
        self.connections = 0
        self._cv = threading.Condition()
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._stop = True
        self.sock.close()

    def _accept(self):
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self._cv:
                self.connections += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c: socket.socket):
        c.settimeout(30)
        f = c.makefile("rb")
        try:
            first = f.peek(3)[:3] if hasattr(f, "peek") else b""
            if first == b"RAW":
                self._raw(c, f)
            elif first:
                self._http(c, f)
        except OSError:
            pass
        finally:
            f.close()
            c.close()

    def _raw(self, c, f):
        rec = {"data": b"", "closed": False}
        with self._cv:
            self.raw.append(rec)
        answered = False
        while True:
            chunk = f.read1(65536)
            with self._cv:
                if not chunk:
                    rec["closed"] = True
                    self._cv.notify_all()
                    return
                rec["data"] += chunk
                self._cv.notify_all()
            if not answered:
                c.sendall(b"ANSWER-FROM-TARGET\n")
                answered = True

    def _http(self, c, f):
        line = f.readline().decode("latin-1").rstrip("\r\n")
        method, target, _ = line.split(" ", 2)
        headers = []
        while True:
            h = f.readline().decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            k, v = h.split(":", 1)
            headers.append((k.strip(), v.strip()))
        seen = Seen(method, target, headers, b"", True)
        names = {k.lower(): v for k, v in headers}
        if target.startswith("/early"):
            # Answers before reading the body, then drains it.
            with self._cv:
                self.seen.append(seen)
                self._cv.notify_all()
            c.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfull")
            while f.read1(65536):
                pass
            return
        if names.get("transfer-encoding", "").lower() == "chunked":
            seen.complete = False
            while True:
                size_line = f.readline()
                if not size_line.endswith(b"\n"):
                    break
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    f.readline()
                    seen.complete = True
                    break
                data = f.read(size)
                seen.body += data
                if len(data) < size or not f.readline().endswith(b"\n"):
                    break
        elif "content-length" in names:
            seen.body = f.read(int(names["content-length"]))
            seen.complete = len(seen.body) == int(names["content-length"])
        with self._cv:
            self.seen.append(seen)
            self._cv.notify_all()
        reply = self.route(seen) if seen.complete else None
        if reply is None:
            return
        head = [f"HTTP/1.1 {reply.status} {reply.reason}"]
        head += [f"{k}: {v}" for k, v in reply.headers]
        if not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in reply.headers):
            head.append(f"Content-Length: {len(reply.body)}")
        head.append("Connection: close")
        c.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + reply.body)

    def wait(self, pred, timeout=60.0, what="the loopback server"):
        end = time.monotonic() + timeout
        with self._cv:
            while not pred():
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"timed out waiting for {what}")
                self._cv.wait(left)

    def request_to(self, target: str, timeout=60.0) -> Seen:
        """The latest request for this target (with its query when `target` has one)."""
        found: list[Seen] = []

        def pred():
            found[:] = [s for s in self.seen if s.target == target or s.target.split("?")[0] == target]
            return found

        self.wait(pred, timeout, f"a request to {target}")
        return found[-1]


ZIPPED = b"squeeze me " * 500


def loop_route(seen: Seen) -> Optional[Reply]:
    path = seen.target.split("?")[0]
    if path == "/echo":
        return Reply(201, "Created", [("X-Reply", "yes"), ("x-lower-name", "v1"), ("X-Lower-Name", "v2"),
                                      ("Content-Type", "text/plain")],
                     b"got " + str(len(seen.body)).encode() + b" bytes")
    if path == "/gzip":
        return Reply(200, "OK", [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")],
                     gzip.compress(ZIPPED))
    if path == "/hop":
        return Reply(302, "Found", [("Location", "/landed?from=hop")])
    if path == "/landed":
        return Reply(200, "OK", [], b"landed " + seen.target.encode())
    if path == "/away":
        return Reply(302, "Found", [("Location", "http://example.invalid/elsewhere")], b"moved")
    # Bodies that the target stops sending before their end.
    if path == "/cut-length":
        return Reply(200, "OK", [("Content-Length", "100000")], BIG[:1000])
    if path == "/cut-chunked":
        return Reply(200, "OK", [("Transfer-Encoding", "chunked")], b"5\r\nhello\r\n")
    return Reply(404, "Not Found", [], b"no route")


# ---- the served desktop ----

class Station:
    """A connected zum-desktop with two shares and its home shared, plus the loopback server."""

    def __init__(self, t: Target, tmp: Path):
        self.t = t
        self.tmp = tmp
        self.d = Desktop(t, tmp / "desk")
        self.share = tmp / "share"
        self.share2 = tmp / "share2"
        self.outside = tmp / "outside"
        build_tree(self)
        self.p = start_platform()
        self.loop = LoopServer(loop_route)

    def connect(self):
        connect_with_shares(self.d, self.p, [self.share, self.share2, self.d.home])

    def path(self, p) -> str:
        return self.t.path(p)

    def fs(self, route: str, params: Optional[dict] = None, method="GET", **kw):
        url = route + ("?" + urlencode(params or {}, quote_via=quote) if params else "")
        return self.p.proxy_request(method, url, timeout=60, **kw)

    def tcp(self, method: str, url: str, **kw):
        return self.p.proxy_request(method, url, host="127.0.0.1", port=self.loop.port, timeout=60, **kw)

    def open(self, host: str, port=None) -> tuple[str, int]:
        """"proxy-open" by hand: the id and the mark before it, once acknowledged."""
        rid, m = self.p.new_id(), self.p.mark()
        payload = {"host": host} if port is None else {"host": host, "port": port}
        self.p.send({"type": "proxy-open", "id": rid, "payload": payload})
        assert self.p.wait_frame("proxy-ack", match=lambda f: f.get("id") == rid, since=m, timeout=30).get("ok")
        return rid, m

    def frame(self, type: str, rid: str, **payload):
        self.p.send({"type": type, "id": rid, "payload": payload})

    def end_of(self, rid: str, since: int):
        return self.p.wait_frame("proxy-end", match=lambda f: f.get("id") == rid, since=since, timeout=60)

    def close(self):
        self.t.stop_all()  # the desktop too: it was started through the target
        self.p.stop()
        self.loop.close()


ODD_NAMES = ["a b+c.txt", "100%.txt", "#hash;semi=eq.txt", "中文 名字.txt"]
BIG = bytes((i * 7 + i // 256) % 251 for i in range(100000))


def build_tree(s: Station) -> None:
    share, share2, outside = s.share, s.share2, s.outside
    for d in (share, share2, outside, outside / "dir"):
        d.mkdir(parents=True)
    (outside / "secret.txt").write_text("secret")
    (share2 / "two.txt").write_text("in the second share")

    # /ls, /lsdir: directories first, then byte order of the names.
    ls = share / "ls"
    for d in ("A", "a", "zdir"):
        (ls / d).mkdir(parents=True)
    (ls / "b").write_bytes(b"bee")
    (ls / "B.txt").write_bytes(b"12345")
    (ls / "x&y.txt").write_bytes(b"")
    (ls / "中文.txt").write_bytes("汉字".encode())
    (ls / "zdir" / "inner.txt").write_bytes(b"inner")
    (share / "odd names").mkdir()
    for name in ODD_NAMES:
        (share / "odd names" / name).write_bytes(name.encode())
    (ls / "empty").mkdir()

    # /lsdir below a base.
    (share / "base" / "x" / "y" / "z").mkdir(parents=True)
    (share / "base" / "x" / "y" / "f.txt").write_bytes(b"f")

    # /fp: pre-order, children in name order.
    tree = share / "tree"
    for d in ("x/y", "x/empty", "z"):
        (tree / d).mkdir(parents=True)
    (tree / "top.txt").write_bytes(b"top")
    (tree / "x" / "y" / "one.txt").write_bytes(b"1")
    (tree / "x" / "y" / "two.txt").write_bytes(b"22")

    # /read
    (share / "big.bin").write_bytes(BIG)
    (share / "three-mib.bin").write_bytes(b"\x5a" * (3 * 1024 * 1024))
    (share / "empty.txt").write_bytes(b"")

    # /search
    srch = share / "srch"
    (srch / "sub").mkdir(parents=True)
    (srch / "a.txt").write_text("first needle\nnothing\nsecond needle here\n")
    (srch / "sub" / "b.md").write_text("# needle in markdown\n")
    (srch / "dash.txt").write_text("an option -x-flag- in text\n")
    (srch / "amp.txt").write_text("needle <&> needle\n")

    # Links inside a share that point outside it (made on the Linux side).
    links = share / "links"
    links.mkdir()
    os.symlink(outside / "secret.txt", links / "out.txt")
    os.symlink(outside / "dir", links / "outdir")
    os.symlink("../ls/b", links / "in.txt")

    if not s.t.windows:
        os.mkfifo(share / "fifo")

    # Fixed modification times, deepest first so that no later change moves them.
    n = 0
    for root, dirs, files in sorted(os.walk(share), key=lambda w: -w[0].count(os.sep)):
        for name in sorted(files) + sorted(dirs):
            n += 1
            os.utime(Path(root) / name, (T0 + n, T0 + n), follow_symlinks=False)
    os.utime(share, (T0, T0))


def mtime(p: Path) -> int:
    return int(os.lstat(p).st_mtime)


def size_of(s: Station, p: Path) -> int:
    st = os.lstat(p)
    if p.is_dir() and not p.is_symlink():
        return 0 if s.t.windows else st.st_size
    return st.st_size


def ent(s: Station, p: Path) -> dict:
    """The /ls record of p."""
    is_dir = p.is_dir() and not p.is_symlink()
    return {"name": p.name, "size": size_of(s, p), "dir": is_dir, "mtime": mtime(p)}


def lsent(s: Station, p: Path, rel: str) -> dict:
    """The /lsdir record of p."""
    e = ent(s, p)
    return {"rel": rel, "size": e["size"], "dir": e["dir"], "mtime": e["mtime"]}


@pytest.fixture(scope="module", params=["linux", "windows"])
def st(request, wine_session, tmp_path_factory):
    t = make_target(request.param, wine_session)
    s = Station(t, tmp_path_factory.mktemp(f"fs-{request.param}"))
    try:
        s.connect()
        yield s
    finally:
        s.close()


# ---- listing ----

def test_ls_lists_directories_first_in_byte_order(st):
    ls = st.share / "ls"
    r = st.fs("/ls", {"path": st.path(ls)})
    order = ["A", "a", "empty", "zdir", "B.txt", "b", "x&y.txt", "中文.txt"]
    check_json(r, 200, {"entries": [ent(st, ls / n) for n in order], "path": st.path(ls)})
    assert b"x\\u0026y.txt" in r.body  # "&" travels escaped

    empty = st.fs("/ls", {"path": st.path(ls / "empty")})
    check_json(empty, 200, {"entries": [], "path": st.path(ls / "empty")})
    assert b'"entries":[]' in empty.body.replace(b" ", b"")


def test_ls_paths_resolve_against_the_shares(st):
    """Relative paths belong to the first share, absolute ones to the share that holds them,
    "~" is the home folder (shared here)."""
    cases = [
        ("ls/zdir", st.share / "ls" / "zdir"),
        (st.path(st.share2), st.share2),
        (st.path(st.share / "ls" / ".." / "ls" / "zdir"), st.share / "ls" / "zdir"),
    ]
    for path, real in cases:
        r = st.fs("/ls", {"path": path})
        assert r.status == 200, (path, r.body)
        assert r.json()["path"] == st.path(real), path
        assert [e["name"] for e in r.json()["entries"]] == sorted(os.listdir(real)), path
    home = st.fs("/ls", {"path": "~"})
    if st.t.windows:
        # Wine gives the program a profile folder of its own (C:\users\...), which is not shared.
        check_json(home, 403, err("outside_shares", outside_hint(3)))
    else:
        assert (home.status, home.json()["path"]) == (200, st.path(st.d.home)), home.body
    # Any method reads.
    post = st.fs("/ls", {"path": "ls/zdir"}, method="POST")
    assert (post.status, post.json()["path"]) == (200, st.path(st.share / "ls" / "zdir")), post.body


def test_ls_refusals(st):
    sep = "\\" if st.t.windows else "/"
    cases = [
        ({"path": st.path(st.outside)}, 403, err("outside_shares", outside_hint(3))),
        ({"path": st.path(st.share) + sep + ".." + sep + "outside"}, 403, err("outside_shares", outside_hint(3))),
        ({"path": "../outside"}, 403, err("outside_shares", outside_hint(3))),
        ({"path": "  "}, 400, err("bad_request", "path 必填")),
        ({}, 400, err("bad_request", "path 必填")),
        ({"path": st.path(st.share / "ls" / "b")}, 400, err("not_a_dir", "不是目录: " + st.path(st.share / "ls" / "b"))),
        ({"path": st.path(st.share / "nope")}, 404, err("not_found", "路径不存在: " + st.path(st.share / "nope"))),
    ]
    for params, status, body in cases:
        check_json(st.fs("/ls", params), status, body)


def test_letter_case_and_foreign_paths(st):
    """Letter case counts on Linux only; on Windows other drives and UNC paths are outside and
    names Windows cannot hold are refused."""
    upper = st.path(st.share / "ls").upper()
    r = st.fs("/ls", {"path": upper})
    if not st.t.windows:
        check_json(r, 403, err("outside_shares", outside_hint(3)))
        return
    assert r.status == 200 and [e["name"] for e in r.json()["entries"]][:2] == ["A", "a"], r.body
    for path in ("C:\\windows", "\\\\127.0.0.1\\c$", "//server/share/x"):
        check_json(st.fs("/ls", {"path": path}), 403, err("outside_shares", outside_hint(3)))
    for path in ("ls\\b.", "ls\\b ", "ls\\b:stream", "CON", "ls\\nul.txt", "ls\\LPT1",
                 st.path(st.share / "ls" / "com3")):
        check_json(st.fs("/read", {"path": path}), 400, err("bad_request", "路径含 Windows 不允许的名字: " + path))


def test_links_inside_a_share_never_lead_outside(st):
    links = st.share / "links"
    r = st.fs("/ls", {"path": st.path(links)})
    assert r.status == 200, r.body
    got = {e["name"]: e for e in r.json()["entries"]}
    # A link is no directory, whatever it points to.
    assert {n: e["dir"] for n, e in got.items()} == {"in.txt": False, "out.txt": False, "outdir": False}
    if not st.t.windows:
        assert [e for e in r.json()["entries"]] == [ent(st, links / n) for n in ("in.txt", "out.txt", "outdir")]

    for route, target in [("/read", links / "out.txt"), ("/ls", links / "outdir"),
                          ("/ls", links / "outdir" / "..")]:
        check_json(st.fs(route, {"path": st.path(target)}), 403, err("outside_shares", outside_hint(3)))
    inside = st.fs("/read", {"path": st.path(links / "in.txt")})
    assert (inside.status, inside.body) == (200, b"bee"), inside.body

    # A folder's archive holds each link as a link, without what it leads to (Wine lists a link
    # to a file made on the Linux side as that file).
    r = st.fs("/get", {"path": st.path(links)})
    assert r.status == 200, r.body[:300]
    with tarfile.open(fileobj=io.BytesIO(r.body), mode="r:gz") as tf:
        packed = [(m.name, m.type, m.size) for m in tf.getmembers()]
    assert packed == [(n, tarfile.SYMTYPE, 0) for n in ("in.txt", "out.txt", "outdir")]


def test_lsdir_names_entries_relative_to_the_base(st):
    base = st.share / "base"
    listed = base / "x" / "y"
    expected = {"dir": st.path(listed),
                "entries": [lsent(st, listed / "z", "x/y/z"), lsent(st, listed / "f.txt", "x/y/f.txt")]}
    for d in ("/x/y/", "x/y", "//x/y//"):
        check_json(st.fs("/lsdir", {"path": st.path(base), "dir": d}), 200, expected)
    for d in ("", "/"):
        check_json(st.fs("/lsdir", {"path": st.path(base), "dir": d}), 200,
                   {"dir": st.path(base), "entries": [lsent(st, base / "x", "x")]})
    check_json(st.fs("/lsdir", {"path": st.path(base), "dir": "x/y/f.txt"}), 400,
               err("not_a_dir", "不是目录: " + st.path(listed / "f.txt")))
    check_json(st.fs("/lsdir", {"path": st.path(base), "dir": "../../../outside"}), 403,
               err("outside_shares", outside_hint(3)))


# ---- fingerprints ----

def test_fp_fingerprints_every_directory_in_pre_order(st):
    tree = st.share / "tree"

    def rec(rel, d: Path):
        names = os.listdir(d)
        mt = max([mtime(d / n) for n in names], default=0) or mtime(d)
        return {"rel": rel, "n": len(names), "mt": mt}

    dirs = [rec("", tree), rec("x", tree / "x"), rec("x/empty", tree / "x" / "empty"),
            rec("x/y", tree / "x" / "y"), rec("z", tree / "z")]
    assert dirs[2]["mt"] == mtime(tree / "x" / "empty")  # an empty directory: its own time
    full = {"capped": False, "dirs": dirs, "incomplete": False, "path": st.path(tree),
            "readErrors": 0, "truncated": False}
    for mx in ("", "abc", "0", "-3", "5", " 7 "):
        check_json(st.fs("/fp", {"path": st.path(tree), "max": mx}), 200, full)
    capped = dict(full, capped=True, truncated=True, dirs=dirs[:1])
    check_json(st.fs("/fp", {"path": st.path(tree), "max": "1"}), 200, capped)
    leaf = tree / "x" / "y"
    check_json(st.fs("/fp", {"path": st.path(leaf), "max": "1"}), 200,
               dict(full, dirs=[rec("", leaf)], path=st.path(leaf)))
    # Links are counted, never walked.
    links = st.fs("/fp", {"path": st.path(st.share / "links")})
    assert links.status == 200 and [d["rel"] for d in links.json()["dirs"]] == [""], links.body
    assert links.json()["dirs"][0]["n"] == 3
    check_json(st.fs("/fp", {"path": st.path(tree / "top.txt")}), 400,
               err("not_a_dir", "不是目录: " + st.path(tree / "top.txt")))


# ---- reading ----

def test_read_streams_100000_bytes_in_32_kib_pieces(st):
    r = st.fs("/read", {"path": st.path(st.share / "big.bin")})
    assert (r.error, r.status) == ("", 200)
    assert r.body == BIG
    assert pieces(r) == [32768, 32768, 32768, 1696]
    assert [f.type for f in r.frames] == ["proxy-ack", "proxy-http-resp"] + ["proxy-data"] * 4 + ["proxy-end"]
    assert r.frames[0].data.get("ok") is True
    resp = r.frames[1]
    assert list(resp.data["payload"]) == ["headers", "host", "status"]
    assert resp.data["payload"]["host"] == "pipe"
    assert "error" not in r.frames[-1].data
    h = r.headers
    assert h.get("Content-Type") == ["application/octet-stream"]
    assert h.get("Content-Length") == ["100000"]
    assert h.get("X-Content-Size") == ["100000"]
    assert h.get("X-Content-Sha256") == [hashlib.sha256(BIG).hexdigest()]
    assert "X-Content-Truncated" not in h and "X-Content-Max-Len" not in h


def test_read_slices_and_caps(st):
    big = st.path(st.share / "big.bin")
    cases = [  # params, the bytes
        ({"offset": "10", "len": "5"}, BIG[10:15]),
        ({"offset": "99990"}, BIG[99990:]),
        ({"offset": "100000"}, b""),
        ({"len": "0"}, b""),
        ({"offset": "", "len": ""}, BIG),
    ]
    for params, want in cases:
        r = st.fs("/read", {"path": big, **params})
        assert (r.error, r.status, r.body) == ("", 200, want), params
        assert r.headers.get("Content-Length") == [str(len(want))], params
        assert r.headers.get("X-Content-Size") == ["100000"], params
        assert r.headers.get("X-Content-Sha256") == [hashlib.sha256(want).hexdigest()], params
        assert "X-Content-Truncated" not in r.headers, params

    three = st.path(st.share / "three-mib.bin")
    capped = st.fs("/read", {"path": three})
    assert (capped.status, len(capped.body)) == (200, 2097152)
    assert capped.headers.get("X-Content-Truncated") == ["1"]
    assert capped.headers.get("X-Content-Max-Len") == ["2097152"]
    assert capped.headers.get("X-Content-Size") == [str(3 * 1024 * 1024)]
    assert pieces(capped) == [32768] * 64
    for params in ({"len": "100"}, {"offset": str(2 * 1024 * 1024)}, {"len": "2097152"}):
        r = st.fs("/read", {"path": three, **params})
        assert r.status == 200 and "X-Content-Truncated" not in r.headers, params
    tail = st.fs("/read", {"path": three, "len": "5000000", "offset": "1"})
    assert len(tail.body) == 2097152 and tail.headers.get("X-Content-Truncated") == ["1"]
    empty = st.fs("/read", {"path": st.path(st.share / "empty.txt")})
    assert (empty.status, empty.body, empty.headers.get("Content-Length")) == (200, b"", ["0"])
    assert pieces(empty) == [] and empty.error == ""


def test_read_refusals(st):
    big = st.path(st.share / "big.bin")
    cases = [
        ({"path": big, "offset": "100001"}, 400, err("offset_out_of_range", "offset 100001 超出文件大小 100000")),
        ({"path": big, "offset": "-1"}, 400, err("bad_offset", "offset 必须是非负整数")),
        ({"path": big, "offset": "ten"}, 400, err("bad_offset", "offset 必须是非负整数")),
        ({"path": big, "len": "-1"}, 400, err("bad_len", "len 必须是非负整数")),
        ({"path": big, "len": "1.5"}, 400, err("bad_len", "len 必须是非负整数")),
        ({"path": st.path(st.share / "ls")}, 400, err("is_dir", "是目录，请用 /ls 列目录或 /get 取整包")),
        ({"path": st.path(st.share / "gone.txt")}, 404, err("not_found", "路径不存在: " + st.path(st.share / "gone.txt"))),
        ({"path": st.path(st.outside / "secret.txt")}, 403, err("outside_shares", outside_hint(3))),
        ({"path": ""}, 400, err("bad_request", "path 必填")),
    ]
    if not st.t.windows:
        cases.append(({"path": st.path(st.share / "fifo")}, 400,
                      err("not_a_file", "不是普通文件: " + st.path(st.share / "fifo"))))
    for params, status, body in cases:
        check_json(st.fs("/read", params), status, body)


def test_query_parameters_are_decoded_and_the_first_counts(st):
    for name in ODD_NAMES:
        r = st.fs("/read", {"path": st.path(st.share / "odd names" / name)})
        assert (r.status, r.body) == (200, name.encode()), (name, r.body)
    big, b = st.path(st.share / "big.bin"), st.path(st.share / "ls" / "b")
    url = f"/read?path={quote(big, safe='')}&offset=10&path={quote(b, safe='')}&offset=20&len=2&len=9"
    r = st.p.proxy_request("GET", url, timeout=60)
    assert (r.status, r.body) == (200, BIG[10:12]), r.body


def test_unknown_route_is_404_plain_text(st):
    r = st.fs("/nope", {"path": "ls"})
    assert (r.error, r.status) == ("", 404)
    assert r.body.rstrip(b"\n") == b"404 page not found"
    assert r.headers.get("Content-Type", [""])[0].startswith("text/plain")


# ---- search ----

def test_search(st):
    srch = st.share / "srch"
    if st.t.windows:
        # Neither rg.exe nor grep.exe is on the search path inside Wine.
        check_json(st.fs("/search", {"path": st.path(srch), "q": "needle"}), 500,
                   err("search_unavailable", "本机既无 rg 也无 grep"))
        return

    def search(**params):
        r = st.fs("/search", {"path": st.path(srch), **params})
        assert (r.error, r.status) == ("", 200), r.body
        body = r.json()
        assert list(body) == ["engine", "matches", "path", "total", "truncated"]
        assert body["engine"] == "rg" and body["path"] == st.path(srch)
        assert body["total"] == len(body["matches"])
        for m in body["matches"]:
            assert list(m) == ["file", "line", "text"]
        body["matches"].sort(key=lambda m: (m["file"], m["line"]))
        return body

    everything = search(q="needle")
    assert everything["matches"] == [
        {"file": "a.txt", "line": 1, "text": "first needle"},
        {"file": "a.txt", "line": 3, "text": "second needle here"},
        {"file": "amp.txt", "line": 1, "text": "needle <&> needle"},
        {"file": "sub/b.md", "line": 1, "text": "# needle in markdown"},
    ]
    assert everything["truncated"] is False
    assert search(q="needle", glob="*.md")["matches"] == [{"file": "sub/b.md", "line": 1, "text": "# needle in markdown"}]
    assert search(q="-x-flag-")["matches"] == [{"file": "dash.txt", "line": 1, "text": "an option -x-flag- in text"}]
    assert search(q="no such words")["matches"] == []
    one = search(q="needle", max="1")
    assert (one["total"], one["truncated"]) == (1, True)
    assert search(q="needle", max="0")["total"] == 4  # not above 0: the default

    amp = st.fs("/search", {"path": st.path(srch), "q": "<&>"})
    assert b"\\u003c\\u0026\\u003e" in amp.body and b"<&>" not in amp.body

    for params, status, body in [
        ({"path": st.path(srch), "q": ""}, 400, err("bad_request", "q 必填（搜索关键词）")),
        ({"path": st.path(srch / "a.txt"), "q": "x"}, 400, err("not_a_dir", "不是目录: " + st.path(srch / "a.txt"))),
        ({"path": st.path(st.outside), "q": "secret"}, 403, err("outside_shares", outside_hint(3))),
    ]:
        check_json(st.fs("/search", params), status, body)


def test_without_shares_every_route_answers_no_shares(st):
    """The shares are read afresh for every request: removing them all applies at once."""
    config = st.d.config_file.read_text()
    unshared = json.loads(config)
    unshared["shares_by_user"] = {"carol": []}
    st.d.config_file.write_text(json.dumps(unshared))
    try:
        for route in ("/ls", "/lsdir", "/fp", "/read", "/search"):
            for path in ("anything", " ", ""):
                r = st.fs(route, {"path": path, "q": "x"})
                check_json(r, 403, err("no_shares", NO_SHARES))
                assert "\\u003c目录\\u003e" in r.body.decode()
    finally:
        st.d.config_file.write_text(config)
    assert st.fs("/ls", {"path": "ls"}).status == 200


# ---- TCP targets ----

def test_tcp_target_forwards_one_request(st):
    body = bytes(range(256)) * 40 + b"tail"
    r = st.tcp("POST", "/echo?x=1&y=%2F", body=body, chunk=3000,
               headers={"X-Test": ["one", "two"], "Content-Length": "5", "Host": "evil.example"})
    assert (r.error, r.status, r.body) == ("", 201, b"got %d bytes" % len(body))
    assert r.host == f"127.0.0.1:{st.loop.port}"
    assert r.headers.get("X-Reply") == ["yes"]
    assert r.headers.get("X-Lower-Name") == ["v1", "v2"]  # canonical names, values in order
    seen = st.loop.request_to("/echo?x=1&y=%2F")
    assert (seen.method, seen.target, seen.body, seen.complete) == ("POST", "/echo?x=1&y=%2F", body, True)
    assert seen.header("X-Test") == ["one", "two"]
    assert seen.header("Host") == [f"127.0.0.1:{st.loop.port}"]
    assert [v.lower() for v in seen.header("Transfer-Encoding")] == ["chunked"]
    assert seen.header("Content-Length") == []


def test_tcp_request_host_and_headers_reach_the_target(st):
    r = st.tcp("GET", "/echo?h=1", request_host="service.local:8080", headers={"Accept-Encoding": "identity"})
    assert (r.error, r.status) == ("", 201)
    seen = st.loop.request_to("/echo?h=1")
    assert seen.header("Host") == ["service.local:8080"]
    assert seen.header("Accept-Encoding") == ["identity"]
    assert seen.body == b"" and seen.header("Transfer-Encoding") == []  # an empty body is left out


def test_tcp_body_in_several_frames_arrives_whole(st):
    rid, m = st.open("127.0.0.1", st.loop.port)
    st.frame("proxy-http", rid, method="PUT", url="/echo?parts=3", headers={})
    parts = [b"alpha-", b"", "βeta-".encode(), b"gamma" * 1000]
    for part in parts:
        st.frame("proxy-body", rid, b64=base64.b64encode(part).decode())
    st.frame("proxy-req-end", rid, err="")
    end = st.end_of(rid, m)
    assert "error" not in end.data, end.data
    seen = [s for s in st.loop.seen if s.target == "/echo?parts=3"]
    assert len(seen) == 1 and seen[0].body == b"".join(parts) and seen[0].complete


def test_target_answering_before_the_body_holds_nothing_up(st):
    body = b"x" * (1024 * 1024)
    started = time.monotonic()
    r = st.tcp("POST", "/early", body=body, chunk=16384)
    assert time.monotonic() - started < 30
    assert (r.status, r.body) == (413, b"full") or r.error.startswith(SEND_FAILED), (r.status, r.error)
    after = st.tcp("POST", "/echo?after=early", body=b"next")
    assert (after.error, after.status, after.body) == ("", 201, b"got 4 bytes")


def test_concurrent_streams_keep_their_bodies_apart(st):
    from concurrent.futures import ThreadPoolExecutor

    def one(i):
        if i % 2:
            return st.fs("/read", {"path": st.path(st.share / "big.bin"), "offset": str(i * 1000)}), BIG[i * 1000:]
        body = bytes([i]) * (50000 + i)
        return st.tcp("POST", f"/echo?n={i}", body=body, chunk=7000), b"got %d bytes" % len(body)

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(one, range(12)))
    for i, (r, want) in enumerate(results):
        assert (r.error, r.body) == ("", want), (i, r.error, r.status)
    for i in range(0, 12, 2):
        assert st.loop.request_to(f"/echo?n={i}").body == bytes([i]) * (50000 + i)


def test_tcp_gzip_and_redirects(st):
    z = st.tcp("GET", "/gzip")
    assert (z.error, z.status, z.body) == ("", 200, ZIPPED)
    assert "Content-Encoding" not in z.headers and "Content-Length" not in z.headers
    assert st.loop.request_to("/gzip").header("Accept-Encoding") == ["gzip"]
    # With a Range of its own the client asks for nothing and hands the body on as it came.
    raw = st.tcp("GET", "/gzip", headers={"Range": "bytes=0-"})
    assert raw.status == 200 and gzip.decompress(raw.body) == ZIPPED
    assert raw.headers.get("Content-Encoding") == ["gzip"]

    hop = st.tcp("GET", "/hop")
    assert (hop.error, hop.status, hop.body) == ("", 200, b"landed /landed?from=hop")
    away = st.tcp("GET", "/away")  # a name is no allowed target: handed on as it is
    assert (away.error, away.status, away.body) == ("", 302, b"moved")
    assert away.headers.get("Location") == ["http://example.invalid/elsewhere"]


def test_tcp_reply_cut_short_ends_with_an_error(st):
    """A target that closes before its reply's body is whole: what arrived is handed on, and the
    request ends with an error instead of as a whole reply."""
    for path, arrived in (("/cut-length", BIG[:1000]), ("/cut-chunked", b"hello")):
        r = st.tcp("GET", path)
        assert r.status == 200 and r.body == arrived, (path, r.status, len(r.body))
        assert r.error.startswith(SEND_FAILED), (path, r.error)


def test_tcp_open_refusals(st):
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    closed_port = free.getsockname()[1]
    free.close()
    cases = [  # host, port, the "proxy-ack" error (None: a prefix check below)
        ("127.0.0.1", 70000, BAD_TARGET),
        ("127.0.0.1", 0, BAD_TARGET),
        ("127.0.0.1", -1, BAD_TARGET),
        ("", 80, BAD_TARGET),
        ("localhost", st.loop.port, NOT_ALLOWED),
        ("example.com", 80, NOT_ALLOWED),
        ("10.1.2.3", 80, NOT_ALLOWED),
        ("192.168.0.1", 80, NOT_ALLOWED),
    ]
    before = st.loop.connections
    for host, port, want in cases:
        r = st.p.proxy_request("GET", "/", host=host, port=port, timeout=30)
        assert r.error == want, (host, port, r.error)
        assert r.status is None and [f.type for f in r.frames] == ["proxy-ack"]
        assert r.frames[0].data.get("ok") is None
    assert st.loop.connections == before  # nothing was dialled
    r = st.p.proxy_request("GET", "/", host="127.0.0.1", port=closed_port, timeout=30)
    prefix = f"本机 127.0.0.1:{closed_port} 连接失败: "
    assert r.error.startswith(prefix) and len(r.error) > len(prefix), r.error


def test_tcp_raw_bytes_reach_the_target_and_nothing_comes_back(st):
    rid, _ = st.open("127.0.0.1", st.loop.port)
    st.frame("proxy-data", rid, b64=base64.b64encode(b"RAW hello").decode())
    st.loop.wait(lambda: any(r["data"] == b"RAW hello" for r in st.loop.raw), what="the raw bytes")
    st.p.send({"type": "proxy-end", "id": rid})
    st.loop.wait(lambda: all(r["closed"] for r in st.loop.raw), what="the target closed")
    time.sleep(0.3)
    assert [f.type for f in st.p.frames() if f.get("id") == rid] == ["proxy-ack"]


def test_header_values_cannot_add_lines(st):
    before = len(st.loop.seen)
    r = st.tcp("GET", "/echo", headers={"X-Evil": "a\r\nX-Injected: 1"})
    assert r.error.startswith(BUILD_FAILED) and r.status is None, r.error
    bad_name = st.tcp("GET", "/echo", headers={"Bad Name": "v"})
    assert bad_name.error.startswith(BUILD_FAILED), bad_name.error
    assert len(st.loop.seen) == before


# ---- ends of a request ----

def test_req_end_with_error_cuts_the_body(st):
    rid, m = st.open("127.0.0.1", st.loop.port)
    st.frame("proxy-http", rid, method="POST", url="/cut", headers={})
    st.frame("proxy-body", rid, b64=base64.b64encode(b"first part").decode())
    st.frame("proxy-req-end", rid, err="platform gave up")
    end = st.end_of(rid, m)
    error = end.get("error", "")
    assert error.startswith(SEND_FAILED) and "upstream_abort: platform gave up" in error, error
    assert [f.type for f in st.p.frames() if f.get("id") == rid] == ["proxy-ack", "proxy-end"]
    # The target saw at most the start of a body that never ended.
    try:
        st.loop.request_to("/cut", timeout=5)
    except TimeoutError:
        pass
    cut = [s for s in st.loop.seen if s.target == "/cut"]
    assert all(not s.complete and b"first part".startswith(s.body) for s in cut), cut


def test_req_end_with_error_on_a_file_stream(st):
    rid, m = st.open("local.fs", 12345)
    st.frame("proxy-http", rid, method="GET", url="/ls?path=ls", headers={})
    st.frame("proxy-req-end", rid, err="stop")
    end = st.end_of(rid, m)
    error = end.get("error", "")
    assert error.startswith(SEND_FAILED) and "upstream_abort: stop" in error, error


def test_bad_base64_body_fails_the_request(st):
    rid, m = st.open("127.0.0.1", st.loop.port)
    st.frame("proxy-http", rid, method="POST", url="/echo?b64=bad", headers={})
    st.frame("proxy-body", rid, b64="not base64!")
    st.frame("proxy-req-end", rid, err="")
    end = st.end_of(rid, m)
    error = end.get("error", "")
    assert error.startswith(SEND_FAILED) and "body_decode: " in error, error


def test_one_open_serves_one_request(st):
    for host, port in (("local.fs", 0), ("127.0.0.1", st.loop.port)):
        first = st.p.proxy_request("GET", "/ls?path=ls" if host == "local.fs" else "/echo", host=host, port=port,
                                   timeout=60)
        assert first.error == "" and first.status in (200, 201), (first.error, first.body)
        m = st.p.mark()
        st.frame("proxy-http", first.id, method="GET", url="/ls", headers={})
        st.frame("proxy-req-end", first.id, err="")
        end = st.end_of(first.id, m)
        assert end.get("error") == NOT_READY
    # Nor does a request without its method.
    rid, m = st.open("local.fs")
    st.frame("proxy-http", rid, method="", url="/ls", headers={})
    end = st.end_of(rid, m)
    assert end.get("error") == NOT_READY
