"""A client of zum-desktop's page bridge, as its window's page speaks it: presents the secret,
asks for the state and keeps every "state" event. It runs on its own event loop in a background
thread; the desktop ending closes the bridge quietly (see `ended`)."""

from __future__ import annotations

import asyncio
import json
import re
import threading
from pathlib import Path
from typing import Callable, Optional

import aiohttp

WINDOW_URL = re.compile(r"--app=(http://(127\.0\.0\.1:\d+)/#s=([0-9a-f]+))")


def window_address(browser_log: Path) -> Optional[tuple[str, str]]:
    """(host:port, secret) of the newest window that the recording browser logged, if any."""
    try:
        found = WINDOW_URL.findall(browser_log.read_text(errors="replace"))
    except FileNotFoundError:
        return None
    return (found[-1][1], found[-1][2]) if found else None


class PageBridge:
    def __init__(self, host: str, secret: str):
        self.host = host
        self.secret = secret
        self._cv = threading.Condition()
        self._states: list[dict] = []
        self._ended = False
        self._error = ""
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._task: Optional[asyncio.Future] = None
        self._thread: Optional[threading.Thread] = None

    def start(self) -> "PageBridge":
        ready = threading.Event()

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            self._task = loop.create_task(self._session())
            ready.set()
            try:
                loop.run_until_complete(self._task)
            except asyncio.CancelledError:
                pass
            finally:
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.close()

        self._thread = threading.Thread(target=run, name="pagebridge", daemon=True)
        self._thread.start()
        ready.wait()
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        loop, task = self._loop, self._task
        if loop is not None and task is not None:
            try:
                loop.call_soon_threadsafe(task.cancel)
            except RuntimeError:  # the loop has already ended
                pass
        self._thread.join(10)
        self._thread = None

    @property
    def states(self) -> list[dict]:
        with self._cv:
            return list(self._states)

    @property
    def ended(self) -> str:
        """Empty while the bridge is open; otherwise why it ended."""
        with self._cv:
            return self._error if self._ended else ""

    def wait_state(self, pred: Callable[[dict], bool], timeout: float) -> Optional[dict]:
        """The first state (in arrival order) for which `pred` holds; None when none came within
        `timeout` seconds or the bridge ended first."""
        pos = 0

        def find():
            nonlocal pos
            while pos < len(self._states):
                s = self._states[pos]
                pos += 1
                if pred(s):
                    return s
            return self._ended or None

        with self._cv:
            found = self._cv.wait_for(find, timeout)
        return found if isinstance(found, dict) else None

    def _end(self, why: str) -> None:
        with self._cv:
            if not self._ended:
                self._ended, self._error = True, why
            self._cv.notify_all()

    def _add(self, state: dict) -> None:
        with self._cv:
            self._states.append(state)
            self._cv.notify_all()

    async def _session(self) -> None:
        try:
            async with aiohttp.ClientSession() as http:
                async with http.ws_connect(f"ws://{self.host}/ws", origin=f"http://{self.host}",
                                           timeout=5) as ws:
                    await ws.send_str(json.dumps({"type": "hello", "secret": self.secret}))
                    await ws.send_str(json.dumps({"type": "call", "id": 1, "method": "GetState", "args": []}))
                    async for msg in ws:
                        if msg.type != aiohttp.WSMsgType.TEXT:
                            break
                        try:
                            data = json.loads(msg.data)
                        except ValueError:
                            continue
                        if data.get("type") == "result" and data.get("id") == 1:
                            # The answer may come after newer events: then it is stale.
                            state = None if self.states else data.get("result")
                        elif data.get("type") == "event" and data.get("name") == "state":
                            state = data.get("data")
                        else:
                            continue
                        if isinstance(state, dict):
                            self._add(state)
            self._end("the page bridge closed")
        except asyncio.CancelledError:
            self._end("stopped")
            raise
        except (aiohttp.ClientError, OSError, asyncio.TimeoutError) as e:
            self._end(f"the page bridge failed: {e or type(e).__name__}")
