"""The platform's share-inbox routes: conversations, their attachments and messages, the outbox,
the chat-record import and the plain file import (a library file: also meeting recordings, which
are then attached to their meeting). Each needs a known device token (else 401).
Tests script the conversation list and any reply through the Platform's set_route."""

from __future__ import annotations

import io
import itertools
import threading
import zipfile
from typing import Any, Callable

from .records import HttpReply, HttpRequest

UNAUTHORIZED = {"error": "unknown device token"}
LIBRARY_FOLDER = "收件箱"


class InboxRoutes:
    """State of the share-inbox routes; `routes()` gives the table the Platform serves."""

    def __init__(self, known_token: Callable[[str], bool]):
        self._known = known_token
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self.sessions: list[dict] = [{"id": "s-1", "title": "默认对话", "project": ""}]
        self.created: list[dict] = []       # {"id", "zone"}
        self.attachments: list[dict] = []   # {"session", "name", "mime", "receiptId", "length", "sha256"}
        self.messages: list[dict] = []      # {"session", "body"}
        self.drafts: list[dict] = []        # {"id", "name", "mime", "length", "sha256"}
        self.library: list[dict] = []       # {"kind": "wechat"|"file", "name", ...}
        self.video_attached: list[dict] = []  # {"meeting", "body"}
        self._nodes = itertools.count(101)

    def routes(self) -> list[tuple[str, str, Callable[[HttpRequest], HttpReply]]]:
        return [
            ("GET", "/api/local/sessions", self._list),
            ("POST", "/api/local/sessions", self._create),
            ("POST", "/api/local/sessions/{id}/attachments", self._attach),
            ("POST", "/api/local/sessions/{id}/messages", self._message),
            ("POST", "/api/local/outbox", self._outbox),
            ("POST", "/api/local/wechat-import", self._wechat_import),
            ("POST", "/api/local/share-file", self._share_file),
            ("POST", "/api/local/meetings/{id}/video-attach", self._video_attach),
        ]

    def set_sessions(self, items: list[dict]) -> None:
        with self._lock:
            self.sessions = list(items)

    # --- routes --------------------------------------------------------------------------

    def _authorised(self, req: HttpRequest) -> bool:
        auth = req.headers.get("Authorization", "")
        return auth.startswith("Bearer ") and self._known(auth[len("Bearer "):])

    def _guarded(fn: Callable[["InboxRoutes", HttpRequest], HttpReply]) -> Callable[["InboxRoutes", HttpRequest], HttpReply]:
        def wrapped(self: "InboxRoutes", req: HttpRequest) -> HttpReply:
            if not self._authorised(req):
                return HttpReply(401, UNAUTHORIZED)
            return fn(self, req)
        return wrapped

    def _next(self, prefix: str) -> str:
        return f"{prefix}-{next(self._ids)}"

    @_guarded
    def _list(self, req: HttpRequest) -> HttpReply:
        with self._lock:
            return HttpReply(200, {"items": list(self.sessions)})

    @_guarded
    def _create(self, req: HttpRequest) -> HttpReply:
        try:
            zone = req.json().get("zone")
        except (ValueError, AttributeError):
            zone = None
        if zone not in ("daily", "personal"):
            return HttpReply(400, {"error": "bad zone"})
        with self._lock:
            sid = self._next("new")
            self.created.append({"id": sid, "zone": zone})
        return HttpReply(200, {"id": sid})

    @_guarded
    def _attach(self, req: HttpRequest) -> HttpReply:
        with self._lock:
            receipt = self._next("r")
            self.attachments.append({"session": _segment(req.path, 4), "name": req.query.get("name", ""),
                                     "mime": req.query.get("mime", ""), "receiptId": receipt,
                                     "length": req.length, "sha256": req.sha256})
        return HttpReply(200, {"receiptId": receipt})

    @_guarded
    def _message(self, req: HttpRequest) -> HttpReply:
        try:
            body: Any = req.json()
        except ValueError:
            return HttpReply(400, {"error": "bad json"})
        with self._lock:
            self.messages.append({"session": _segment(req.path, 4), "body": body})
        return HttpReply(200, {"ok": True})

    @_guarded
    def _outbox(self, req: HttpRequest) -> HttpReply:
        with self._lock:
            did = self._next("d")
            self.drafts.append({"id": did, "name": req.query.get("name", ""), "mime": req.query.get("mime", ""),
                                "length": req.length, "sha256": req.sha256})
        return HttpReply(200, {"id": did})

    @_guarded
    def _wechat_import(self, req: HttpRequest) -> HttpReply:
        """Opens the body as a zip: not one answers "bad_zip", one without files "nothing_inside".
        Only a body that was kept whole (the first 8 MiB) can be opened; a longer one is taken."""
        name = req.query.get("name", "")
        if req.length == len(req.body):
            try:
                with zipfile.ZipFile(io.BytesIO(req.body)) as z:
                    files = [i for i in z.infolist() if not i.is_dir()]
            except zipfile.BadZipFile:
                return HttpReply(422, {"ok": False, "error": "bad_zip", "detail": "不是 zip 包"})
            if not files:
                return HttpReply(422, {"ok": False, "error": "nothing_inside", "detail": "包里没有聊天记录"})
        label = "聊天记录 " + name
        with self._lock:
            self.library.append({"kind": "wechat", "name": name, "label": label,
                                 "platform": req.query.get("platform", ""), "length": req.length, "sha256": req.sha256})
        return HttpReply(200, {"ok": True, "label": label})

    @_guarded
    def _share_file(self, req: HttpRequest) -> HttpReply:
        name = req.query.get("name", "")
        with self._lock:
            node = next(self._nodes)
            self.library.append({"kind": "file", "name": name, "mime": req.query.get("mime", ""),
                                 "platform": req.query.get("platform", ""), "length": req.length, "sha256": req.sha256,
                                 "nodeId": node})
        return HttpReply(200, {"ok": True, "name": name, "folder": LIBRARY_FOLDER, "nodeId": node})

    @_guarded
    def _video_attach(self, req: HttpRequest) -> HttpReply:
        try:
            body: Any = req.json()
        except ValueError:
            return HttpReply(400, {"error": "bad json"})
        if not isinstance(body, dict) or not isinstance(body.get("node_id"), int) or isinstance(body.get("node_id"), bool):
            return HttpReply(400, {"error": "bad node_id"})
        with self._lock:
            self.video_attached.append({"meeting": _segment(req.path, 4), "body": body})
        return HttpReply(200, {"ok": True})


def _segment(raw_path: str, index: int) -> str:
    """One element of a raw path ("/api/local/sessions/ID/..." has ID at 4), still escaped."""
    parts = raw_path.split("/")
    return parts[index] if len(parts) > index else ""
