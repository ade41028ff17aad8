"""Command line of the stand-in: `python3 -m devplatform serve [--port N]`, then commands on
standard input (see README.md)."""

from __future__ import annotations

import argparse
import json
import shlex
import signal
import sys
import threading
from urllib.parse import quote

from . import Account, Platform

HELP = """commands:
  code                 new one-time pairing code and deep link
  status               tunnel connections
  wait [SECONDS]       wait until a device is connected
  run COMMAND          run a shell command on the device ("exec") and print the result
  ls PATH              list a shared folder through the device's file service
  cap OP [JSON]        send any capability request and print the reply
  kick [MESSAGE]       kick the device
  ping                 send a heartbeat ping
  frames [N]           the last N frames received (default 20)
  audit                the activity feed as the device would read it
  help                 this text
  quit                 stop the stand-in"""


def out(text: str = "") -> None:
    print(text, flush=True)


class Console:
    def __init__(self, platform: Platform, wait: float):
        self.p = platform
        self.wait = wait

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
        if r.get("stdout"):
            sys.stdout.write(r["stdout"] if r["stdout"].endswith("\n") else r["stdout"] + "\n")
        if r.get("stderr"):
            sys.stdout.write("stderr: " + r["stderr"].rstrip("\n") + "\n")
        out(f"exit code {r.get('exit_code')} ({r.get('duration_ms')} ms)")

    def ls(self, path: str) -> None:
        conn = self.device()
        r = self.p.proxy_request("GET", "/ls?path=" + quote(path, safe="/~:"), timeout=120, conn=conn)
        if r.error:
            out(f"error: {r.error}")
            return
        try:
            data = r.json()
        except ValueError:
            out(f"HTTP {r.status}: {r.body[:500].decode('utf-8', 'replace')}")
            return
        if r.status != 200:
            out(f"HTTP {r.status}: {data.get('error')}: {data.get('hint')}")
            return
        out(data.get("path", path))
        for e in data.get("entries") or []:
            name = e.get("name", "") + ("/" if e.get("dir") else "")
            out(f"  {name:40} {'' if e.get('dir') else e.get('size', '')}")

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
        try:
            if word == "help":
                out(HELP)
            elif word == "code":
                self.new_code()
            elif word == "status":
                self.status()
            elif word == "wait":
                c = self.device(float(rest) if rest else None)
                out(f"device connected (#{c.index})")
            elif word == "run" and rest:
                self.run(rest)
            elif word == "ls" and rest:
                self.ls(shlex.split(rest)[0] if rest[0] in "'\"" else rest)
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


def serve(args: argparse.Namespace) -> int:
    platform = Platform(args.port, log=None if args.quiet else (lambda t: print("  " + t, flush=True)),
                        account=Account(args.username, args.display_name))
    platform.start()
    code = platform.add_code()
    link = platform.deep_link(code)
    out(f"devplatform listening on {platform.url} (tunnel {platform.ws_url})")
    out(f"pairing code: {code}")
    out(f"deep link: {link}")
    out("start zum-desktop with ZUM_DEV_PLAIN=1 and the deep link; type help for commands")
    if args.info_file:
        with open(args.info_file, "w", encoding="utf-8") as f:
            json.dump({"url": platform.url, "base": platform.address, "code": code, "link": link}, f)
            f.write("\n")

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    console = Console(platform, args.wait)

    def read_commands() -> None:
        for line in sys.stdin:
            if not console.handle(line):
                done.set()
                return
        # End of input: keep serving until stopped.

    threading.Thread(target=read_commands, daemon=True).start()
    try:
        done.wait()
    except KeyboardInterrupt:
        pass
    platform.stop()
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m devplatform",
                                     description="Local stand-in for the cloud platform (127.0.0.1 only).")
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve", help="serve the tunnel endpoint and the platform API")
    s.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free port)")
    s.add_argument("--username", default="demo", help="account user name that pairing binds")
    s.add_argument("--display-name", default="Demo", help="account display name")
    s.add_argument("--info-file", help="also write url, base, code and link as JSON to this file")
    s.add_argument("--wait", type=float, default=120, help="seconds a command waits for the device")
    s.add_argument("--quiet", action="store_true", help="do not print what the stand-in sees")
    args = parser.parse_args(argv)
    if args.command == "serve":
        return serve(args)
    return 2


if __name__ == "__main__":
    sys.exit(main())
