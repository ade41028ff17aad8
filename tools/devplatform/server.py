"""The stand-in platform: an aiohttp server on 127.0.0.1, run on its own event loop in a
background thread, driven by tests through plain (blocking, thread-safe) methods."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import html
import itertools
import json
import os
import re
import secrets
import shutil
import ssl
import tempfile
import threading
import time
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, Callable, Optional, Union
from urllib.parse import quote

from aiohttp import WSMsgType, web

from .inbox import InboxRoutes
from .records import (Accept, Account, Drop, FrameLike, HelloAnswer, HttpReply, HttpRequest,
                      ProxyResponse, Received, Refuse, Reject, Reply, RouteReply, Silence,
                      Welcome, encode_frame)

HOST = "127.0.0.1"
BODY_KEPT = 8 << 20  # of each request body, the rest only counted and hashed

# Texts of the stand-in's own replies; the desktop shows the platform's "error" as it is.
CODE_REFUSED = "登录码无效或已过期"
BAD_TOKEN_REQUEST = "请求格式错误"


class NoConnection(RuntimeError):
    pass


@dataclass
class _Code:
    token: str
    account: Account
    device: Optional[dict]
    reusable: bool


class Conn:
    """One tunnel connection as the stand-in saw it. Fields change on the server's thread;
    read them freely, the lists are copied under the lock."""

    def __init__(self, platform: "Platform", index: int, request: web.Request, answer: HelloAnswer):
        self._cv = platform._cv
        self.index = index
        self.headers = request.headers
        self.remote = request.remote
        self.answer = answer
        self.open = True
        self.welcomed = False
        self.close_code: Optional[int] = None   # from the client's close frame; None when cut
        self.close_reason = ""
        self._frames: list[Received] = []
        self._ws: Optional[web.WebSocketResponse] = None
        self._transport = request.transport
        self._close_task: Optional[asyncio.Task] = None

    @property
    def frames(self) -> list[Received]:
        with self._cv:
            return list(self._frames)

    @property
    def hello(self) -> Optional[Received]:
        """The first message of the connection (normally "hello")."""
        with self._cv:
            return self._frames[0] if self._frames else None

    def __repr__(self) -> str:
        return f"<Conn {self.index} open={self.open} frames={len(self._frames)}>"


def _compile(path: str) -> re.Pattern:
    parts = re.split(r"(\{[^/{}]+\})", path)
    rx = "".join("[^/]+" if p.startswith("{") else re.escape(p) for p in parts)
    return re.compile(rx + r"\Z")


class Platform:
    """Stand-in for the cloud platform. `start()` binds 127.0.0.1 at `port` (0: any free port).
    With `tls`, the same routes are also served over HTTPS at `tls_port` (any free port) with a
    certificate made for this run for 127.0.0.1 and localhost; `ca_file` is that certificate."""

    def __init__(self, port: int = 0, *, auto_pong: bool = True,
                 log: Optional[Callable[[str], None]] = None,
                 account: Optional[Account] = None, tls: bool = False):
        self._want_port = port
        self.port: Optional[int] = None
        self._tls = tls
        self.tls_port: Optional[int] = None
        self.ca_file: Optional[str] = None
        self._tls_dir: Optional[str] = None
        self.auto_pong = auto_pong
        self.default_account = account or Account()
        self._log = log
        self._cv = threading.Condition()
        self._answers: list[HelloAnswer] = [Accept()]
        self._conns: list[Conn] = []
        self._frames: list[Received] = []
        self._requests: list[HttpRequest] = []
        self._dials = 0
        self._codes: dict[str, _Code] = {}
        self._tokens: dict[str, Account] = {}
        self._audit_reply: Optional[HttpReply] = None
        self._audit_items: list[dict] = []
        self._files: dict[str, bytes] = {}
        self._body_dir: Optional[str] = None
        self._ids = itertools.count(1)
        # Routes a test set; they come before the built-in ones.
        self._overrides: list[tuple[str, str, re.Pattern, RouteReply]] = []
        # The platform's HTTP routes; later ones join this table.
        self._builtin: list[tuple[str, re.Pattern, RouteReply]] = [
            ("POST", _compile("/api/local/token"), self._token_route),
            ("GET", _compile("/api/local/device/audit"), self._audit_route),
            ("GET", _compile("/local/app-login"), self._app_login_route),
            ("POST", _compile("/api/connectors/oauth/device-callback"), self._oauth_callback_route),
        ]
        self._delays: list[tuple[str, re.Pattern, float]] = []
        # The share inbox's routes and what they received.
        self.inbox = InboxRoutes(lambda token: token in self.tokens)
        self._builtin += [(m, _compile(p), fn) for m, p, fn in self.inbox.routes()]
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None

    # --- life cycle ---------------------------------------------------------------------

    def start(self) -> "Platform":
        if self._thread is not None:
            raise RuntimeError("devplatform already started")
        started = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self._startup())
            except BaseException as e:  # reported to start()
                failure.append(e)
                started.set()
                loop.close()
                return
            started.set()
            loop.run_forever()
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

        self._thread = threading.Thread(target=run, name="devplatform", daemon=True)
        self._thread.start()
        started.wait()
        if failure:
            self._thread.join()
            self._thread = None
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        loop = self._loop
        assert loop is not None
        try:
            asyncio.run_coroutine_threadsafe(self._shutdown(), loop).result(15)
        finally:
            loop.call_soon_threadsafe(loop.stop)
            self._thread.join(15)
            self._thread = None

    def __enter__(self) -> "Platform":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    async def _startup(self) -> None:
        app = web.Application(client_max_size=64 << 20)
        app.router.add_get("/local/ws", self._ws_handler)
        app.router.add_route("*", "/{tail:.*}", self._http_handler)
        self._runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, HOST, self._want_port, shutdown_timeout=2.0)
        await site.start()
        self.port = self._runner.addresses[0][1]
        if self._tls:
            from .tlscert import make_cert_files
            self._tls_dir, cert, key = make_cert_files()
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(cert, key)
            tls_site = web.TCPSite(self._runner, HOST, 0, ssl_context=ctx, shutdown_timeout=2.0)
            await tls_site.start()
            self.tls_port = self._runner.addresses[-1][1]
            self.ca_file = cert

    async def _shutdown(self) -> None:
        with self._cv:
            conns = [c for c in self._conns if c.open]
        for c in conns:
            if c._transport is not None:
                c._transport.abort()
        assert self._runner is not None
        await self._runner.cleanup()
        if self._tls_dir is not None:
            shutil.rmtree(self._tls_dir, ignore_errors=True)
            self._tls_dir = None

    # --- addresses ----------------------------------------------------------------------

    @property
    def address(self) -> str:
        """Host and port, the form a deep link's "base" carries."""
        return f"{HOST}:{self.port}"

    @property
    def url(self) -> str:
        return f"http://{self.address}"

    @property
    def tls_address(self) -> str:
        """Host and port of the HTTPS listener (`tls=True`)."""
        if self.tls_port is None:
            raise RuntimeError("devplatform has no HTTPS listener (start it with tls=True)")
        return f"{HOST}:{self.tls_port}"

    @property
    def ws_url(self) -> str:
        return f"ws://{self.address}/local/ws"

    def deep_link(self, code: str, base: Optional[str] = None) -> str:
        return f"zum://connect?base={quote(base or self.address, safe=':')}&code={quote(code, safe='')}"

    # --- scripting the tunnel -----------------------------------------------------------

    def on_hello(self, *answers: HelloAnswer) -> None:
        """How to answer the next connections: one answer per connection in this order, the
        last one for every connection after. No answers: back to the default `Accept()`."""
        for a in answers:
            if not isinstance(a, (Welcome, Accept, Reject, Silence, Reply, Drop, Refuse)):
                raise TypeError(f"not a hello answer: {a!r}")
        with self._cv:
            self._answers = list(answers) or [Accept()]

    def send(self, frame: FrameLike, *, conn: Union[Conn, int, None] = None, binary: bool = False) -> None:
        """Sends a frame (dict: JSON plus line feed; text or bytes: as they are) on a connection,
        by default the newest open one."""
        c = self._pick(conn)
        data = encode_frame(frame)
        self._call(self._send(c, data, binary))

    def close(self, code: int = 1000, reason: str = "", *, conn: Union[Conn, int, None] = None) -> None:
        """Closes a connection orderly from the platform's side."""
        c = self._pick(conn)
        self._call(self._close(c, code, reason))

    def drop(self, *, conn: Union[Conn, int, None] = None) -> None:
        """Cuts a connection's TCP stream without a close frame."""
        c = self._pick(conn)
        self._call(self._abort(c))

    def ping(self, *, conn: Union[Conn, int, None] = None) -> None:
        self.send({"type": "ping"}, conn=conn)

    def kick(self, error: str = "", *, conn: Union[Conn, int, None] = None) -> None:
        self.send(_frame("kick", error=error), conn=conn)

    def notify(self, op: str = "connected", *, conn: Union[Conn, int, None] = None) -> None:
        self.send(_frame("notify", op=op), conn=conn)

    def new_id(self) -> str:
        return f"dp{next(self._ids)}-{secrets.token_hex(4)}"

    def conn_request(self, *, timeout: float = 40, conn: Union[Conn, int, None] = None) -> dict:
        """Sends "conn-req" and returns the "conn-ack" for it."""
        rid = self.new_id()
        mark = self.mark()
        self.send({"type": "conn-req", "id": rid}, conn=conn)
        return self.wait_frame("conn-ack", match=_with_id(rid), since=mark, timeout=timeout).data

    def cap_request(self, op: str, payload: Any = None, *, timeout: float = 60,
                    conn: Union[Conn, int, None] = None) -> dict:
        """Sends "cap-req" (payload left out when None) and returns the "cap-resp" for it."""
        rid = self.new_id()
        frame: dict[str, Any] = {"type": "cap-req", "id": rid, "op": op}
        if payload is not None:
            frame["payload"] = payload
        mark = self.mark()
        self.send(frame, conn=conn)
        self._note_activity(op, _summary(op, payload))
        return self.wait_frame("cap-resp", match=_with_id(rid), since=mark, timeout=timeout).data

    def proxy_request(self, method: str, url: str, *, body: bytes = b"",
                      headers: Optional[dict] = None, host: str = "local.fs", port: int = 0,
                      request_host: str = "", chunk: int = 32768, timeout: float = 60,
                      conn: Union[Conn, int, None] = None) -> ProxyResponse:
        """One forwarded request: "proxy-open", "proxy-http", the body in "proxy-body" frames,
        "proxy-req-end"; then collects the answer up to "proxy-end"."""
        c = self._pick(conn)
        rid = self.new_id()
        mark = self.mark()
        self.send({"type": "proxy-open", "id": rid, "payload": {"host": host, "port": port}}, conn=c)
        ack = self.wait_frame("proxy-ack", match=_with_id(rid), since=mark, timeout=timeout)
        out = ProxyResponse(id=rid)
        if not ack.get("ok"):
            out.error = ack.get("error", "")
            out.frames = [ack]
            return out
        payload: dict[str, Any] = {"method": method, "url": url,
                                   "headers": {k: (v if isinstance(v, list) else [v])
                                               for k, v in (headers or {}).items()}}
        if request_host:
            payload["host"] = request_host
        self.send({"type": "proxy-http", "id": rid, "payload": payload}, conn=c)
        for i in range(0, len(body), chunk):
            piece = base64.b64encode(body[i:i + chunk]).decode()
            self.send({"type": "proxy-body", "id": rid, "payload": {"b64": piece}}, conn=c)
        self.send({"type": "proxy-req-end", "id": rid, "payload": {"err": ""}}, conn=c)
        end = self.wait_frame("proxy-end", match=_with_id(rid), since=mark, timeout=timeout)
        self._note_activity("fs" if host == "local.fs" else "proxy", f"{method} {url}")
        parts = []
        for r in self.frames(conn=c.index):
            if r.seq <= mark or r.get("id") != rid:
                continue
            out.frames.append(r)
            p = r.get("payload") or {}
            if r.type == "proxy-http-resp":
                out.status = p.get("status")
                out.headers = p.get("headers") or {}
                out.host = p.get("host", "")
            elif r.type == "proxy-data":
                parts.append(base64.b64decode(p.get("b64", "")))
        out.body = b"".join(parts)
        out.error = end.get("error", "")
        return out

    # --- records and waits --------------------------------------------------------------

    @property
    def connections(self) -> list[Conn]:
        with self._cv:
            return list(self._conns)

    @property
    def dials(self) -> int:
        """WebSocket upgrade requests on the tunnel endpoint, refused ones included."""
        with self._cv:
            return self._dials

    def mark(self) -> int:
        """The number of tunnel messages received so far; pass it as `since` to wait for newer ones."""
        with self._cv:
            return len(self._frames)

    def frames(self, type: Optional[str] = None, *, conn: Union[Conn, int, None] = None) -> list[Received]:
        idx = _index(conn)
        with self._cv:
            return [r for r in self._frames
                    if (type is None or r.type == type) and (idx is None or r.conn == idx)]

    def wait_frame(self, type: Optional[str] = None, *, match: Optional[Callable[[Received], bool]] = None,
                   conn: Union[Conn, int, None] = None, since: int = 0, timeout: float = 10) -> Received:
        """The first message received after `since` (see `mark`) of that type, on that
        connection, for which `match` holds."""
        idx = _index(conn)
        pos = since

        def find() -> Optional[Received]:
            nonlocal pos  # frames are only appended: look at each one once
            while pos < len(self._frames):
                r = self._frames[pos]
                pos += 1
                if (type is None or r.type == type) and (idx is None or r.conn == idx) \
                        and (match is None or match(r)):
                    return r
            return None
        return self._wait(find, timeout, f"frame {type or '(any)'}")

    def wait_connection(self, n: int = 1, *, timeout: float = 10) -> Conn:
        """Waits until the n-th connection (from 1) has sent its first message."""
        def find() -> Optional[Conn]:
            if len(self._conns) >= n and self._conns[n - 1]._frames:
                return self._conns[n - 1]
            return None
        return self._wait(find, timeout, f"connection {n}")

    def wait_ready(self, *, timeout: float = 10) -> Conn:
        """Waits until an open connection was welcomed and sent "conn-auto": from then on the
        device answers requests. Returns the newest such connection."""
        def find() -> Optional[Conn]:
            for c in reversed(self._conns):
                if c.open and c.welcomed and any(r.type == "conn-auto" for r in c._frames):
                    return c
            return None
        return self._wait(find, timeout, "connected device")

    def wait_dials(self, n: int, *, timeout: float = 10) -> int:
        return self._wait(lambda: self._dials if self._dials >= n else None, timeout, f"{n} dials")

    def wait_closed(self, conn: Union[Conn, int, None] = None, *, timeout: float = 10) -> Conn:
        """Waits until a connection (by default the newest) has ended."""
        c = self._pick(conn, open_only=False)
        return self._wait(lambda: c if not c.open else None, timeout, f"end of connection {c.index}")

    def requests(self, path: Optional[str] = None, *, method: Optional[str] = None) -> list[HttpRequest]:
        with self._cv:
            return [r for r in self._requests
                    if (path is None or r.path == path) and (method is None or r.method == method)]

    def wait_request(self, path: str, *, method: Optional[str] = None, since: int = 0,
                     timeout: float = 10) -> HttpRequest:
        """The first HTTP request to `path` after the first `since` requests."""
        def find() -> Optional[HttpRequest]:
            for r in self._requests[since:]:
                if r.path == path and (method is None or r.method == method):
                    return r
            return None
        return self._wait(find, timeout, f"request {path}")

    # --- accounts, codes and HTTP replies -----------------------------------------------

    def add_code(self, code: Optional[str] = None, *, token: Optional[str] = None,
                 username: Optional[str] = None, display_name: Optional[str] = None,
                 device: Optional[dict] = None, reusable: bool = False) -> str:
        """Registers a one-time code that the token route exchanges for `token` (a new one by
        default) and the account; `device` is the reply's "device" (default: the name the
        request gave, no nickname). Returns the code."""
        code = code or secrets.token_urlsafe(12)
        token = token or "dev-" + secrets.token_urlsafe(24)
        account = Account(self.default_account.username if username is None else username,
                          self.default_account.display_name if display_name is None else display_name)
        with self._cv:
            self._codes[code] = _Code(token, account, device, reusable)
        return code

    def token_for(self, code: str) -> Optional[str]:
        with self._cv:
            c = self._codes.get(code)
            return c.token if c else None

    def add_token(self, token: str, *, username: str = "", display_name: str = "") -> None:
        """Makes `token` known, so that the default hello answer welcomes it with this account."""
        with self._cv:
            self._tokens[token] = Account(username, display_name)

    def forget_token(self, token: str) -> None:
        with self._cv:
            self._tokens.pop(token, None)

    @property
    def tokens(self) -> dict[str, Account]:
        with self._cv:
            return dict(self._tokens)

    @property
    def activity(self) -> list[dict]:
        """The stand-in's own activity log (newest first), the default activity feed."""
        with self._cv:
            return list(self._audit_items)

    def set_token_reply(self, status: Optional[int] = None, body: Any = None) -> None:
        """Answers every token request with this status and body; no status: back to codes."""
        self.set_route("POST", "/api/local/token", None if status is None else HttpReply(status, body))

    def set_audit(self, body: Any = None, status: int = 200) -> None:
        """The activity feed's reply; no body: back to the stand-in's own log of requests."""
        with self._cv:
            self._audit_reply = None if body is None and status == 200 else HttpReply(status, body)

    def keep_bodies(self, folder: Optional[str]) -> None:
        """Streams every later request body whole into a file of its own in folder (None: stop);
        the record's body_file names it."""
        with self._cv:
            self._body_dir = folder

    def set_route(self, method: str, path: str, reply: Optional[RouteReply]) -> None:
        """Scripts a route ("{name}" matches one path element, method "*" any method). `reply` is an
        HttpReply or a function of the HttpRequest that returns one (run on the server's thread,
        keep it short); None removes the route."""
        method = method.upper()
        with self._cv:
            self._overrides = [o for o in self._overrides if (o[0], o[1]) != (method, path)]
            if reply is not None:
                self._overrides.insert(0, (method, path, _compile(path), reply))

    def set_delay(self, method: str, path: str, seconds: float) -> None:
        """Holds the reply of every request to this route (after its body arrived) for `seconds`;
        0 removes the delay."""
        method = method.upper()
        with self._cv:
            self._delays = [d for d in self._delays if (d[0], d[1].pattern) != (method, _compile(path).pattern)]
            if seconds > 0:
                self._delays.append((method, _compile(path), seconds))

    # --- downloads and the update manifest ------------------------------------------------

    MANIFEST_PATH = "/releases/local/desktop/manifest.json"

    def add_file(self, path: str, data: bytes) -> str:
        """Serves `data` at GET `path` (a route like set_route's); answers its address."""
        with self._cv:
            self._files[path] = bytes(data)
        self.set_route("GET", path, HttpReply(200, bytes(data), content_type="application/octet-stream"))
        return self.url + path

    @property
    def manifest_url(self) -> str:
        return self.url + self.MANIFEST_PATH

    def set_manifest(self, stable: str, package: Optional[str] = None, *, sha256: Optional[str] = None) -> dict:
        """Serves the update manifest at `manifest_url`: "stable" and, with `package`, a "windows"
        package: a path of this stand-in (named by its whole plain-HTTP address) or any other
        address. Its "sha256" is `sha256` when given, else the digest of the file that add_file
        put at that path. Answers the manifest."""
        manifest: dict[str, Any] = {"stable": stable, "packages": {}}
        if package is not None:
            if sha256 is None:
                with self._cv:
                    data = self._files.get(package)
                sha256 = hashlib.sha256(data).hexdigest() if data is not None else ""
            url = self.url + package if package.startswith("/") else package
            manifest["packages"]["windows"] = {"url": url, "sha256": sha256}
        self.set_route("GET", self.MANIFEST_PATH, HttpReply(200, manifest))
        return manifest

    # --- internals: threads -------------------------------------------------------------

    def _call(self, coro: Any, timeout: float = 15) -> Any:
        if self._loop is None or self._thread is None:
            coro.close()
            raise RuntimeError("devplatform is not running")
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def _wait(self, find: Callable[[], Any], timeout: float, what: str) -> Any:
        with self._cv:
            found = self._cv.wait_for(find, timeout)
            if not found:
                seen = ", ".join(f"{r.conn}:{r.type or repr(r.raw[:40])}" for r in self._frames[-20:])
                raise TimeoutError(f"devplatform: no {what} within {timeout}s "
                                   f"(dials {self._dials}, connections {len(self._conns)}, "
                                   f"last frames [{seen}])")
            return found

    def _pick(self, conn: Union[Conn, int, None], open_only: bool = True) -> Conn:
        with self._cv:
            if isinstance(conn, Conn):
                return conn
            if isinstance(conn, int):
                if not 1 <= conn <= len(self._conns):
                    raise NoConnection(f"no connection {conn}")
                return self._conns[conn - 1]
            for c in reversed(self._conns):
                if c.open or not open_only:
                    return c
        raise NoConnection("no open tunnel connection")

    def _say(self, text: str) -> None:
        if self._log is not None:
            try:
                self._log(text)
            except Exception:
                pass

    def _note_activity(self, op: str, summary: str) -> None:
        ts = datetime.now(timezone.utc).isoformat(timespec="seconds").replace("+00:00", "Z")
        with self._cv:
            self._audit_items.insert(0, {"ts": ts, "op": op, "summary": summary})
            del self._audit_items[200:]

    # --- internals: tunnel --------------------------------------------------------------

    async def _ws_handler(self, request: web.Request) -> web.StreamResponse:
        ws = web.WebSocketResponse(autoping=True, max_msg_size=0, timeout=5)
        if not ws.can_prepare(request).ok:
            return web.Response(status=400, text="WebSocket upgrade expected\n")
        with self._cv:
            self._dials += 1
            answer = self._answers.pop(0) if len(self._answers) > 1 else self._answers[0]
            self._cv.notify_all()
        if isinstance(answer, Refuse):
            self._say(f"tunnel: upgrade refused with {answer.status}")
            return web.Response(status=answer.status, text="refused by devplatform\n")
        await ws.prepare(request)
        with self._cv:
            conn = Conn(self, len(self._conns) + 1, request, answer)
            conn._ws = ws
            self._conns.append(conn)
            self._cv.notify_all()
        self._say(f"tunnel: connection {conn.index} from {request.remote}")
        first = True
        try:
            while True:
                msg = await ws.receive()
                if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                    rec = self._record(conn, msg.data)
                    if first:
                        first = False
                        await self._answer(conn, answer, rec)
                    elif rec.type == "ping" and self.auto_pong:
                        await ws.send_str(encode_frame({"type": "pong"}))
                elif msg.type == WSMsgType.CLOSE:
                    with self._cv:
                        conn.close_code, conn.close_reason = msg.data, msg.extra or ""
                    break
                elif msg.type == WSMsgType.CLOSING:
                    # Our own close() is under way in another task; let it finish.
                    if conn._close_task is not None:
                        await asyncio.shield(conn._close_task)
                    break
                else:  # CLOSED or ERROR
                    break
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            with self._cv:
                conn.open = False
                self._cv.notify_all()
            self._say(f"tunnel: connection {conn.index} ended"
                      + (f" (close {conn.close_code} {conn.close_reason})" if conn.close_code else ""))
        return ws

    def _record(self, conn: Conn, payload: Union[str, bytes]) -> Received:
        binary = isinstance(payload, bytes)
        raw = payload.decode("utf-8", "replace") if binary else payload
        try:
            data = json.loads(raw)
            if not isinstance(data, dict):
                data = None
        except ValueError:
            data = None
        with self._cv:
            rec = Received(len(self._frames) + 1, conn.index, raw, binary, data, time.time())
            conn._frames.append(rec)
            self._frames.append(rec)
            self._cv.notify_all()
        if rec.type == "hello":
            self._say(f"tunnel: hello from version {rec.get('version')} "
                      f"capabilities {rec.get('capabilities')}")
        elif rec.type not in ("ping", "pong", "proxy-data"):
            self._say(f"tunnel: < {raw.strip()[:300]}")
        return rec

    async def _answer(self, conn: Conn, answer: HelloAnswer, first: Received) -> None:
        if isinstance(answer, Accept):
            token = first.get("token")
            with self._cv:
                account = self._tokens.get(token) if isinstance(token, str) else None
            if account is None:
                answer = Reject(answer.code, answer.reason)
            else:
                answer = Welcome(min=answer.min, username=account.username,
                                 name=account.display_name, then=answer.then)
        ws = conn._ws
        assert ws is not None
        if isinstance(answer, Welcome):
            await ws.send_str(encode_frame(answer.frame()))
            with self._cv:
                conn.welcomed = True
            for f in answer.then:
                await _send_any(ws, encode_frame(f))
            self._say(f"tunnel: welcomed connection {conn.index}")
        elif isinstance(answer, Reject):
            self._say(f"tunnel: closing connection {conn.index} with {answer.code} {answer.reason}")
            await self._close_ws(conn, answer.code, answer.reason)
        elif isinstance(answer, Reply):
            await _send_any(ws, encode_frame(answer.frame))
        elif isinstance(answer, Drop):
            if conn._transport is not None:
                conn._transport.abort()

    async def _close_ws(self, conn: Conn, code: int, reason: str) -> None:
        ws = conn._ws
        assert ws is not None
        await ws.close(code=code, message=reason.encode())
        if ws.exception() is None and ws.close_code not in (None, 1006):
            with self._cv:
                conn.close_code = ws.close_code

    async def _send(self, conn: Conn, data: Union[str, bytes], binary: bool) -> None:
        ws = conn._ws
        if not conn.open or ws is None or ws.closed:
            raise NoConnection(f"connection {conn.index} is closed")
        if binary and isinstance(data, str):
            data = data.encode()
        await _send_any(ws, data)

    async def _close(self, conn: Conn, code: int, reason: str) -> None:
        if not conn.open:
            return
        conn._close_task = asyncio.current_task()
        await self._close_ws(conn, code, reason)

    async def _abort(self, conn: Conn) -> None:
        if conn._transport is not None:
            conn._transport.abort()

    # --- internals: HTTP ----------------------------------------------------------------

    async def _http_handler(self, request: web.Request) -> web.StreamResponse:
        # Routes see the path as it was sent: "%2F" inside an element stays there.
        path, _, raw_query = request.raw_path.partition("?")
        kept, length, digest = bytearray(), 0, hashlib.sha256()
        with self._cv:
            body_dir = self._body_dir
        sink, body_file = None, ""
        if body_dir is not None:
            fd, body_file = tempfile.mkstemp(prefix="body-", dir=body_dir)
            sink = os.fdopen(fd, "wb")
        try:
            async for chunk in request.content.iter_any():
                length += len(chunk)
                digest.update(chunk)
                if sink is not None:
                    sink.write(chunk)
                if len(kept) < BODY_KEPT:
                    kept += chunk[:BODY_KEPT - len(kept)]
        finally:
            if sink is not None:
                sink.close()
        with self._cv:
            rec = HttpRequest(len(self._requests) + 1, request.method, path,
                              {k: request.query.getone(k) for k in request.query.keys()},
                              raw_query, request.headers, bytes(kept), time.time(), length, digest.hexdigest(),
                              request.headers.get("Content-Length"), request.headers.get("Transfer-Encoding"), body_file)
            self._requests.append(rec)
            self._cv.notify_all()
            route = self._route(request.method, path)
            delay = next((d for m, rx, d in self._delays if m in ("*", request.method) and rx.match(path)), 0)
        self._say(f"http: {request.method} {request.raw_path}")
        if delay:
            await asyncio.sleep(delay)
        if route is None:
            return web.Response(status=404, text="404 page not found\n")
        reply = route(rec) if callable(route) else route
        if reply.cut_after is not None:
            return await _cut_response(request, reply)
        return _response(reply)

    def _route(self, method: str, path: str) -> Optional[RouteReply]:
        for m, _, rx, reply in self._overrides:
            if m in ("*", method) and rx.match(path):
                return reply
        for m, rx, reply in self._builtin:
            if m == method and rx.match(path):
                return reply
        return None

    def _token_route(self, req: HttpRequest) -> HttpReply:
        try:
            body = req.json()
            code = body.get("code") if isinstance(body, dict) else None
        except ValueError:
            code = None
        if not isinstance(code, str) or not code:
            return HttpReply(400, {"error": BAD_TOKEN_REQUEST})
        with self._cv:
            entry = self._codes.get(code)
            if entry is None:
                return HttpReply(400, {"error": CODE_REFUSED})
            if not entry.reusable:
                del self._codes[code]
            self._tokens[entry.token] = entry.account
        device = entry.device if entry.device is not None else \
            {"name": body.get("name", "") if isinstance(body.get("name"), str) else "", "nickname": ""}
        reply: dict[str, Any] = {"token": entry.token}
        if entry.account.username:
            reply["username"] = entry.account.username
        if entry.account.display_name:
            reply["display_name"] = entry.account.display_name
        reply["device"] = device
        self._say(f"http: code exchanged for account {entry.account.username or '(none)'}")
        return HttpReply(200, reply)

    def _audit_route(self, req: HttpRequest) -> HttpReply:
        with self._cv:
            if self._audit_reply is not None:
                return self._audit_reply
            items = list(self._audit_items)
        try:
            limit = int(req.query.get("limit", "50"))
        except ValueError:
            limit = 50
        return HttpReply(200, {"items": items[:max(limit, 0)]})

    def _oauth_callback_route(self, req: HttpRequest) -> HttpReply:
        auth = req.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with self._cv:
            known = token in self._tokens
        if not known:
            return HttpReply(401, {"error": "unknown device token"})
        return HttpReply(200, {"ok": True})

    def _app_login_route(self, req: HttpRequest) -> HttpReply:
        link = html.escape(self.deep_link(self.add_code()))
        page = (f"<!doctype html><meta charset=utf-8><title>devplatform</title>"
                f"<p>Signed in. Open <a href=\"{link}\">{link}</a> to connect this computer.</p>")
        return HttpReply(200, page, content_type="text/html")


# --- helpers -----------------------------------------------------------------------------

async def _send_any(ws: web.WebSocketResponse, data: Union[str, bytes]) -> None:
    if isinstance(data, bytes):
        await ws.send_bytes(data)
    else:
        await ws.send_str(data)


def _frame(type_: str, **keys: Any) -> dict:
    f: dict[str, Any] = {"type": type_}
    f.update({k: v for k, v in keys.items() if v})
    return f


def _with_id(rid: str) -> Callable[[Received], bool]:
    return lambda r: r.get("id") == rid


def _index(conn: Union[Conn, int, None]) -> Optional[int]:
    return conn.index if isinstance(conn, Conn) else conn


def _summary(op: str, payload: Any) -> str:
    if isinstance(payload, dict):
        for key in ("command", "path", "job_id", "host"):
            if isinstance(payload.get(key), str) and payload[key]:
                return payload[key][:200]
    return ""


async def _cut_response(request: web.Request, reply: HttpReply) -> web.StreamResponse:
    """Announces the whole body, sends its first `cut_after` bytes and drops the connection."""
    full = _response(reply)
    data = full.body if isinstance(full.body, bytes) else b""
    resp = web.StreamResponse(status=full.status, headers=full.headers)
    resp.content_length = len(data)
    await resp.prepare(request)
    await resp.write(data[:reply.cut_after])
    if request.transport is not None:
        request.transport.abort()
    return resp


def _response(reply: HttpReply) -> web.Response:
    body, ctype = reply.body, reply.content_type
    if isinstance(body, (dict, list)):
        data = json.dumps(body, ensure_ascii=False).encode()
        ctype = ctype or "application/json"
    elif isinstance(body, str):
        data = body.encode()
        ctype = ctype or "text/plain; charset=utf-8"
    elif isinstance(body, bytes):
        data = body
        ctype = ctype or "application/octet-stream"
    else:
        data = b""
    resp = web.Response(status=reply.status, body=data, headers=reply.headers)
    if ctype and "Content-Type" not in (reply.headers or {}):
        resp.headers["Content-Type"] = ctype
    return resp
