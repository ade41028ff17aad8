"""The embedded page in a real Chromium: a Node helper (tests/page/driver.js) runs Playwright and
takes one command per line, so the test keeps the platform stand-in in its own process and
scripts it between steps. Page timers run on Playwright's clock, paused until a test moves it."""

from __future__ import annotations

import json
import os
import queue
import shutil
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Optional

from conftest import REPO

PAGE_DIR = REPO / "tests" / "page"
CHROMIUM = Path(os.environ.get("PAGE_CHROMIUM", "/usr/bin/chromium"))
TIMEZONE = "Asia/Shanghai"
CLOCK = 1_767_225_600_000  # 2026-01-01 00:00 UTC: where the page's clock starts
INJECT = '<img src=x onerror="window.__pwned=1">&lt;'
PAGE_HTML = REPO / "frontend" / "dist" / "index.html"


def page_tools_missing() -> Optional[str]:
    """Why the page tests cannot run here, or None."""
    if not CHROMIUM.is_file():
        return f"{CHROMIUM} is missing (scripts/setup installs chromium)"
    if shutil.which("node") is None:
        return "node is missing (scripts/setup installs nodejs)"
    if not (PAGE_DIR / "node_modules" / "playwright-core").is_dir():
        return "playwright-core is missing (scripts/setup runs npm ci in tests/page)"
    return None


class Chrome:
    """One Chromium page driven through the Node helper."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", str(PAGE_DIR / "driver.js")], cwd=PAGE_DIR,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env={**os.environ, "PAGE_CHROMIUM": str(CHROMIUM)})
        self._answers: "queue.Queue[Optional[dict]]" = queue.Queue()
        self._next = 0
        self._stderr: list[str] = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self._answers.put(json.loads(line))
            except ValueError:
                pass
        self._answers.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self._stderr.append(line.decode(errors="replace"))

    def send(self, op: str, timeout: float = 60, **keys) -> Any:
        self._next += 1
        mid = self._next
        self.proc.stdin.write((json.dumps({"id": mid, "op": op, **keys}) + "\n").encode())
        self.proc.stdin.flush()
        end = time.monotonic() + timeout
        while True:
            try:
                answer = self._answers.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"the page driver did not answer {op} {keys} within {timeout} s")
            if answer is None:
                raise RuntimeError(f"the page driver ended: {''.join(self._stderr)[-2000:]}")
            if answer.get("id") != mid:
                continue
            if not answer["ok"]:
                raise RuntimeError(f"{op} {keys}: {answer['error']}")
            return answer["value"]

    def open(self, url: str, clock: Optional[int] = CLOCK, failable: bool = False) -> "Chrome":
        self.send("open", timeout=120, url=url, timezone=TIMEZONE, clock=clock, failable=failable)
        return self

    def call(self, path: str, *args, timeout: float = 60) -> Any:
        return self.send("call", timeout=timeout, path=path, args=list(args))

    def eval(self, expr: str) -> Any:
        return self.send("eval", expr=expr)

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.send("quit", timeout=30)
            except (RuntimeError, TimeoutError, OSError):
                pass
            self.proc.stdin.close()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    # --- what a user sees and does ---------------------------------------------------------

    def click(self, id_: str):
        self.call("page.click", f"#{id_}", timeout=30)

    def fill(self, id_: str, text: str):
        self.call("page.fill", f"#{id_}", text, timeout=30)

    def press(self, id_: str, key: str):
        self.call("page.press", f"#{id_}", key, timeout=30)

    def text(self, id_: str) -> str:
        return self.eval(f"document.getElementById({json.dumps(id_)}).textContent")

    def value(self, id_: str) -> str:
        return self.eval(f"document.getElementById({json.dumps(id_)}).value")

    def disabled(self, *ids: str) -> list[bool]:
        return [self.eval(f"document.getElementById({json.dumps(i)}).disabled") for i in ids]

    def view(self) -> str:
        return self.eval('(document.querySelector(".view.on") || {id: ""}).id')

    def rows(self, id_: str) -> list[str]:
        return self.eval(f"Array.from(document.getElementById({json.dumps(id_)}).children).map(e => e.textContent)")

    def versions(self) -> list[str]:
        return self.eval('Array.from(document.querySelectorAll(".ver")).map(e => e.textContent)')

    def fail(self, method: str, text: str = "connection lost"):
        """Makes the page's calls of this bound method fail (the page was opened failable)."""
        self.eval(f"window.__fail[{json.dumps(method)}] = {json.dumps(text)}")

    def hang(self, method: str):
        """Makes the page's calls of this bound method never answer (the page was opened failable)."""
        self.eval(f"window.__hang[{json.dumps(method)}] = true")

    def run_for(self, ms: int):
        self.call("page.clock.runFor", ms)

    def watch(self) -> dict:
        return self.send("watch")

    def wait(self, expr: str, what: str, timeout: float = 60) -> Any:
        """Polls an expression in the page until it is truthy; fails naming what it waited for."""
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            last = self.eval(expr)
            if last:
                return last
            time.sleep(0.05)
        raise TimeoutError(f"timed out waiting for {what} ({expr} was {last!r})")

    def wait_view(self, view: str, timeout: float = 60):
        self.wait(f'(document.querySelector(".view.on") || {{}}).id === {json.dumps(view)}', f"the view {view}", timeout)

    def wait_text(self, id_: str, text: str, timeout: float = 60):
        self.wait(f"document.getElementById({json.dumps(id_)}).textContent === {json.dumps(text)}",
                  f"{id_} to read {text!r}", timeout)

    def clean(self):
        """Nothing the page was given ran or became an element, and its policy held."""
        made = self.eval('document.querySelectorAll("img:not(.brand), [onerror]").length')
        assert made == 0, "an injected element was made"
        assert self.eval("window.__pwned === undefined"), "injected script ran"
        seen = self.watch()
        assert seen["csp"] == [], f"policy violations: {seen['csp']}"
