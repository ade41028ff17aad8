"""What the stand-in is told to do and what it keeps: answers, replies and records."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Union

from multidict import CIMultiDictProxy

FrameLike = Union[dict, str, bytes]


def encode_frame(frame: FrameLike) -> Union[str, bytes]:
    """A dict becomes JSON text plus one line feed, as the tunnel writes frames;
    text and bytes go out as they are, for malformed messages."""
    if isinstance(frame, dict):
        return json.dumps(frame, ensure_ascii=False, separators=(",", ":")) + "\n"
    return frame


# --- answers to the first message of a tunnel connection -------------------------------

@dataclass(frozen=True)
class Welcome:
    """Answer with "welcome"; empty fields are left out. `then` frames follow right after it."""
    min: str = ""
    username: str = ""
    name: str = ""
    extra: Optional[dict] = None
    then: tuple = ()

    def frame(self) -> dict:
        f: dict[str, Any] = {"type": "welcome"}
        for key in ("min", "username", "name"):
            value = getattr(self, key)
            if value:
                f[key] = value
        if self.extra:
            f.update(self.extra)
        return f


@dataclass(frozen=True)
class Accept:
    """The default: a token the stand-in issued (or was told about) gets "welcome" with its
    account; any other token gets a close with `code` and `reason`. `min` goes into the welcome."""
    code: int = 4001
    reason: str = "invalid device token"
    min: str = ""
    then: tuple = ()


@dataclass(frozen=True)
class Reject:
    """Close the connection with this code and reason instead of answering."""
    code: int = 4001
    reason: str = "device token revoked"


@dataclass(frozen=True)
class Silence:
    """Read the first message and answer nothing; the connection stays open."""


@dataclass(frozen=True)
class Reply:
    """Answer with this message instead of "welcome" (a wrong first frame)."""
    frame: FrameLike


@dataclass(frozen=True)
class Drop:
    """Cut the TCP connection after the first message, without a close frame."""


@dataclass(frozen=True)
class Refuse:
    """Refuse the WebSocket upgrade itself with this HTTP status."""
    status: int = 503


HelloAnswer = Union[Welcome, Accept, Reject, Silence, Reply, Drop, Refuse]


# --- HTTP --------------------------------------------------------------------------------

@dataclass(frozen=True)
class HttpReply:
    """A scripted HTTP reply: a dict or list body is sent as JSON, text as UTF-8, bytes as they are.
    With `cut_after`, the reply announces the whole body's length but the connection is cut
    after that many bytes of it."""
    status: int = 200
    body: Any = None
    headers: Optional[dict] = None
    content_type: Optional[str] = None
    cut_after: Optional[int] = None


@dataclass(frozen=True)
class HttpRequest:
    seq: int
    method: str
    path: str
    query: dict          # first value of every key
    raw_query: str
    headers: CIMultiDictProxy
    body: bytes          # the first 8 MiB of the body
    time: float
    length: int = 0      # the whole body's length, its SHA-256 (hex) and how it was framed
    sha256: str = ""
    content_length: Optional[str] = None
    transfer_encoding: Optional[str] = None
    body_file: str = ""  # the whole body on disk, when the Platform keeps bodies (keep_bodies)

    def json(self) -> Any:
        return json.loads(self.body)


RouteReply = Union[HttpReply, Callable[[HttpRequest], HttpReply]]


# --- tunnel records ----------------------------------------------------------------------

@dataclass(frozen=True)
class Received:
    """One message the stand-in received on a tunnel connection."""
    seq: int             # arrival order over all connections
    conn: int            # connection number, from 1
    raw: str             # the message text exactly (binary messages decoded as UTF-8)
    binary: bool
    data: Optional[dict]  # the JSON object, or None when the message is not one
    time: float

    @property
    def type(self) -> Optional[str]:
        return self.data.get("type") if self.data is not None else None

    def get(self, key: str, default: Any = None) -> Any:
        return self.data.get(key, default) if self.data is not None else default


@dataclass
class ProxyResponse:
    """The outcome of one request forwarded through the tunnel."""
    id: str
    error: str = ""          # "error" of the "proxy-ack" or of the "proxy-end"
    status: Optional[int] = None
    headers: dict = field(default_factory=dict)
    host: str = ""
    body: bytes = b""
    frames: list = field(default_factory=list)

    def json(self) -> Any:
        return json.loads(self.body)


@dataclass
class Account:
    username: str = ""
    display_name: str = ""
