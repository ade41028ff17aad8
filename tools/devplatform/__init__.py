"""A stand-in for the cloud platform, for black-box tests and the demo (see README.md)."""

from .records import (Accept, Account, Drop, HttpReply, HttpRequest, ProxyResponse, Received,
                      Refuse, Reject, Reply, Silence, Welcome, encode_frame)
from .server import BAD_TOKEN_REQUEST, CODE_REFUSED, Conn, NoConnection, Platform

__all__ = [
    "Platform", "Conn", "NoConnection", "Received", "HttpRequest", "HttpReply", "ProxyResponse",
    "Account", "Welcome", "Accept", "Reject", "Silence", "Reply", "Drop", "Refuse",
    "encode_frame", "CODE_REFUSED", "BAD_TOKEN_REQUEST",
]
