"""The stand-in's commands, one a line, as `serve` and the demo read them (see README.md)."""

from __future__ import annotations

import io
import json
import shlex
import sys
import tarfile
import unicodedata
from typing import Optional
from urllib.parse import quote

from .records import ProxyResponse
from .server import Platform

HELP = """commands:
  code                 new one-time pairing code and deep link
  status               tunnel connections
  wait [SECONDS]       wait until a device is connected
  run COMMAND          run a shell command on the device ("exec") and print the result
  ls PATH              list a shared folder through the device's file service
  cat PATH             print a shared file (its first 2 MiB)
  get PATH             download a shared file, or a folder as a gzip'd tar; print its size
  cap OP [JSON]        send any capability request and print the reply
  kick [MESSAGE]       kick the device
  ping                 send a heartbeat ping
  frames [N]           the last N frames received (default 20)
  audit                the activity feed as the device would read it
  help                 this text
  quit                 stop the stand-in"""


def out(text: str = "") -> None:
    print(text, flush=True)


def pad(text: str, width: int) -> str:
    """`text` followed by blanks up to `width` terminal columns (wide characters take two)."""
    cols = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)
    return text + " " * max(width - cols, 0)


def count(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def header(r: ProxyResponse, name: str) -> str:
    """The first value of a response header, whatever the case of its name."""
    for k, v in (r.headers or {}).items():
        if k.lower() == name.lower():
            return (v[0] if v else "") if isinstance(v, list) else str(v)
    return ""


class Console:
    """Reads commands for the stand-in; `commands` narrows them (help and quit always work)."""

    def __init__(self, platform: Platform, wait: float, commands: Optional[set] = None, help_text: str = HELP):
        self.p = platform
        self.wait = wait
        self.commands = commands
        self.help_text = help_text

    def device(self, seconds: float | None = None):
        return self.p.wait_ready(timeout=self.wait if seconds is None else seconds)

    def new_code(self) -> None:
        code = self.p.add_code()
        out(f"pairing code: {code}")
        out(f"deep link: {self.p.deep_link(code)}")

    def status(self) -> None:
        conns = self.p.connections
        out(f"dials: {self.p.dials}, connections: {len(conns)}")
        for c in conns:
            h = c.hello
            version = h.get("version", "?") if h else "?"
            caps = ",".join(h.get("capabilities") or []) if h else ""
            state = "open" if c.open else f"ended (close {c.close_code})"
            out(f"  #{c.index} {state} welcomed={c.welcomed} version={version} capabilities={caps}")

    def run(self, command: str) -> None:
        conn = self.device()
        resp = self.p.cap_request("exec", {"command": command}, timeout=300, conn=conn)
        if resp.get("error"):
            out(f"error: {resp['error']}")
            return
        r = resp.get("resp") or {}
        if isinstance(r, str):  # the result may come as JSON text
            try:
                r = json.loads(r)
            except ValueError:
                r = {"stdout": r}
        if r.get("stdout"):
            sys.stdout.write(r["stdout"] if r["stdout"].endswith("\n") else r["stdout"] + "\n")
        if r.get("stderr"):
            sys.stdout.write("stderr: " + r["stderr"].rstrip("\n") + "\n")
        out(f"exit code {r.get('exit_code')} ({r.get('duration_ms')} ms)")

    def fs(self, route: str, path: str) -> Optional[ProxyResponse]:
        """One request to the device's file service; prints the failure and returns None."""
        conn = self.device()
        r = self.p.proxy_request("GET", f"{route}?path=" + quote(path, safe="/~:"), timeout=120, conn=conn)
        if r.error:
            out(f"error: {r.error}")
            return None
        if r.status == 200:
            return r
        try:
            data = r.json()
            out(f"HTTP {r.status}: {data.get('error')}: {data.get('hint')}")
        except (ValueError, AttributeError):
            out(f"HTTP {r.status}: {r.body[:500].decode('utf-8', 'replace').strip()}")
        return None

    def ls(self, path: str) -> None:
        r = self.fs("/ls", path)
        if r is None:
            return
        data = r.json()
        out(data.get("path", path))
        for e in data.get("entries") or []:
            name = e.get("name", "") + ("/" if e.get("dir") else "")
            out(f"  {pad(name, 40)} {'' if e.get('dir') else e.get('size', '')}".rstrip())

    def cat(self, path: str) -> None:
        r = self.fs("/read", path)
        if r is None:
            return
        size = header(r, "X-Content-Size") or str(len(r.body))
        try:
            text = r.body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        if text is None or "\0" in text:
            out(f"({size} bytes of binary data)")
            return
        if text:
            sys.stdout.write(text if text.endswith("\n") else text + "\n")
        if header(r, "X-Content-Truncated") == "1":
            out(f"... (the first {len(r.body)} of {size} bytes)")

    def get(self, path: str) -> None:
        r = self.fs("/get", path)
        if r is None:
            return
        if header(r, "X-Archive-Format") != "tar+gzip":
            out(f"{path}: {len(r.body)} bytes")
            return
        try:
            with tarfile.open(fileobj=io.BytesIO(r.body), mode="r:gz") as tar:
                entries = tar.getmembers()
        except (tarfile.TarError, OSError, EOFError) as e:
            out(f"{path}: gzip'd tar of {len(r.body)} bytes that does not read back: {e}")
            return
        files = sum(1 for e in entries if e.isfile())
        out(f"{path}: gzip'd tar of {len(r.body)} bytes, {count(len(entries), 'entry', 'entries')} "
            f"({count(files, 'file', 'files')})")

    def cap(self, op: str, payload_text: str) -> None:
        payload = json.loads(payload_text) if payload_text.strip() else None
        conn = self.device()
        out(json.dumps(self.p.cap_request(op, payload, timeout=300, conn=conn), ensure_ascii=False, indent=2))

    def frames(self, n: int) -> None:
        for r in self.p.frames()[-n:]:
            out(f"#{r.conn} {r.raw.rstrip()}")

    def handle(self, line: str) -> bool:
        """One command; False ends the stand-in."""
        word, _, rest = line.strip().partition(" ")
        rest = rest.strip()
        if word in ("", "#"):
            return True
        if word in ("quit", "exit"):
            return False
        if self.commands is not None and word not in self.commands and word != "help":
            out(f"unknown command {line.strip()!r}; type help")
            return True
        try:
            if word == "help":
                out(self.help_text)
            elif word == "code":
                self.new_code()
            elif word == "status":
                self.status()
            elif word == "wait":
                c = self.device(float(rest) if rest else None)
                out(f"device connected (#{c.index})")
            elif word == "run" and rest:
                self.run(rest)
            elif word in ("ls", "cat", "get") and rest:
                getattr(self, word)(shlex.split(rest)[0] if rest[0] in "'\"" else rest)
            elif word == "cap" and rest:
                op, _, payload = rest.partition(" ")
                self.cap(op, payload)
            elif word == "kick":
                self.p.kick(rest)
            elif word == "ping":
                self.p.ping()
            elif word == "frames":
                self.frames(int(rest) if rest else 20)
            elif word == "audit":
                out(json.dumps({"items": self.p.activity}, ensure_ascii=False, indent=2))
            else:
                out(f"unknown command {line.strip()!r}; type help")
        except Exception as e:  # a failed command leaves the stand-in running
            out(f"error: {e}")
        return True
