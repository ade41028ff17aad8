"""Command line of the stand-in: `python3 -m devplatform serve [--port N]`, then commands on
standard input, or `python3 -m devplatform demo` (see README.md)."""

from __future__ import annotations

import argparse
import json
import signal
import sys
import threading

from . import Account, Platform
from .console import Console, out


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
    sub.add_parser("demo", add_help=False, help="zum-desktop paired with the stand-in, a folder shared "
                                                "(python3 -m devplatform demo --help)")
    args, rest = parser.parse_known_args(argv)
    if args.command == "demo":
        from .demo import main as demo
        return demo(rest)
    if rest:
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    return serve(args)


if __name__ == "__main__":
    sys.exit(main())
