"""zum-desktop end to end: deep links, pairing, the stored token, the tunnel's endings and the
page bridge, against the platform stand-in. A fake browser records the window's address."""

from __future__ import annotations

import asyncio
import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest
import websockets

from conftest import REPO, WINE_RUN
from desktopkit import Desktop, wait_for
from devplatform import Reject

RELOGIN = "登录已失效（平台已吊销本机的登录，或账号状态变化）——请从网页工作台重新发起「唤起 App 并连接」完成登录"


class Page:
    """The page's side of the bridge, as window.zum speaks it."""

    def __init__(self, url: str):
        m = re.match(r"http://(127\.0\.0\.1:\d+)/#s=([0-9a-f]+)$", url)
        assert m, url
        self.host, self.secret = m.group(1), m.group(2)
        self.ws = None
        self.next_id = 0
        self.events: list[dict] = []
        self.results: dict[int, dict] = {}

    async def __aenter__(self):
        self.ws = await websockets.connect(f"ws://{self.host}/ws", origin=f"http://{self.host}")
        await self.ws.send(json.dumps({"type": "hello", "secret": self.secret}))
        assert json.loads(await asyncio.wait_for(self.ws.recv(), 60)) == {"type": "ready"}
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def _pump(self, timeout):
        msg = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        if msg.get("type") == "event":
            self.events.append(msg)
        elif msg.get("type") == "result":
            self.results[msg["id"]] = msg

    async def call(self, method, *args, timeout=60):
        self.next_id += 1
        mid = self.next_id
        await self.ws.send(json.dumps({"type": "call", "id": mid, "method": method, "args": list(args)}))
        end = time.monotonic() + timeout
        while mid not in self.results:
            await self._pump(max(0.1, end - time.monotonic()))
        return self.results.pop(mid)

    async def state(self, status, timeout=60):
        """Waits for the state to have this status: the current one, or a later "state" event."""
        current = (await self.call("GetState"))["result"]
        if current["status"] == status:
            return current
        end = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["name"] == "state" and e["data"]["status"] == status:
                    return e["data"]
            if time.monotonic() > end:
                raise TimeoutError(f"no state {status}; saw {[e['data']['status'] for e in self.events if e['name'] == 'state']}")
            try:
                await self._pump(max(0.1, end - time.monotonic()))
            except asyncio.TimeoutError:
                pass


def no_secrets_logged(desktop: Desktop, *secrets: str):
    text = desktop.debug_log.read_text() if desktop.debug_log.exists() else ""
    for s in secrets:
        assert s not in text, f"{s!r} in the debug log"


def test_deep_link_pairs_after_confirmation(desktop, platform):
    code = platform.add_code(username="alice", display_name="Alice", device={"name": "PC-9", "nickname": "书房"})
    token = platform.token_for(code)
    desktop.start("--autostart", platform.deep_link(code))

    async def scenario():
        async with Page(desktop.window_url()) as page:
            st = (await page.call("GetState"))["result"]
            if st["status"] != "confirm":
                st = await page.state("confirm")
            assert st["base"] == platform.address and st["os"] == "Windows"
            await page.call("TrustAndConnect", True)
            await page.state("connecting")
            await asyncio.to_thread(platform.wait_ready, timeout=60)
            st = await page.state("connected")
            assert st["base"] == platform.address
            assert st["device_name"] == "书房（PC-9）"
            assert st["account"] == "alice" and st["account_label"] == "Alice（alice）"
            feed = await page.call("FetchAudit", 50)
            assert "items" in json.loads(feed["result"])
    asyncio.run(scenario())

    req = platform.requests("/api/local/token", method="POST")[0]
    assert req.body.decode().startswith('{"arch":"amd64","code":')
    body = json.loads(req.body)
    assert list(body) == ["arch", "code", "name", "os"]
    assert body["code"] == code and body["os"] == "windows" and body["arch"] == "amd64"
    assert req.headers.get("Content-Type") == "application/json"
    assert "Authorization" not in req.headers
    assert desktop.token_file.read_bytes() == token.encode()
    hello = platform.wait_ready(timeout=60).hello
    assert hello.get("token") == token
    audit = platform.requests("/api/local/device/audit")[-1]
    assert audit.query.get("limit") == "50" and audit.headers.get("Authorization") == f"Bearer {token}"
    settings = desktop.settings_file.read_text()
    assert list(json.loads(settings)) == ["base", "trusted", "last_host", "share_ext_enabled", "autostart_off"]
    assert json.loads(settings)["trusted"] == [platform.address]
    no_secrets_logged(desktop, code, token)
    assert "code=***" in desktop.debug_log.read_text()


def test_stored_token_connects_hidden_and_second_launch_shows(desktop, platform):
    platform.add_token("stored-tok", username="bob", display_name="Bob")
    desktop.store(token="stored-tok\n", settings={"base": platform.address, "share_ext_enabled": True})
    desktop.start("--autostart")
    conn = desktop.wait_ready(platform)
    assert conn.hello.get("token") == "stored-tok"
    time.sleep(0.5)
    assert desktop.window_urls() == []  # --autostart without a link starts hidden

    r = desktop.launch()
    assert r.returncode == 0
    url = desktop.window_url()

    async def scenario():
        async with Page(url) as page:
            st = (await page.call("GetState"))["result"]
            assert st["status"] == "connected", st
            assert st["account"] == "bob"
            platform.kick("网页端已断开本机")
            st = await page.state("kicked")
            assert st["message"] == "网页端已断开本机"
            await asyncio.sleep(0.3)
            assert (await page.call("GetState"))["result"]["status"] == "kicked"
    asyncio.run(scenario())
    assert json.loads(desktop.settings_file.read_text())["share_ext_enabled"] is True


def test_refused_code_falls_back_to_stored_token_for_same_host(desktop, platform):
    platform.add_token("stored-tok")
    desktop.store(token="stored-tok", settings={"base": platform.address})
    desktop.start(platform.deep_link("spent-code"))
    conn = desktop.wait_ready(platform)
    assert conn.hello.get("token") == "stored-tok"
    assert desktop.token_file.read_text() == "stored-tok"

    async def scenario():
        async with Page(desktop.window_url()) as page:
            st = (await page.call("GetState"))["result"]
            if st["status"] != "connected":
                st = await page.state("connected")
    asyncio.run(scenario())
    no_secrets_logged(desktop, "spent-code", "stored-tok")


def test_refused_code_without_stored_token_is_an_error(desktop, platform):
    desktop.store(settings={"base": platform.address, "trusted": [platform.address]})
    desktop.start(platform.deep_link("spent-code"))

    async def scenario():
        async with Page(desktop.window_url()) as page:
            st = (await page.call("GetState"))["result"]
            if st["status"] != "error":
                st = await page.state("error")
            assert st["message"] == "登录码无效或已过期"
            assert st["base"] == platform.address
    asyncio.run(scenario())
    assert not desktop.token_file.exists()
    assert platform.dials == 0


def test_rejected_credential_shows_relogin(desktop, platform):
    platform.on_hello(Reject(4001, "device token revoked"))
    desktop.store(token="old-tok", settings={"base": platform.address})
    desktop.start()  # visible: no --autostart

    async def scenario():
        async with Page(desktop.window_url()) as page:
            st = await page.state("error")
            assert st["message"] == RELOGIN
            assert st["base"] == platform.address
    asyncio.run(scenario())
    assert platform.dials == 1


def test_code_of_another_account_asks_before_switching(desktop, platform):
    code = platform.add_code(username="alice", display_name="Alice")
    token = platform.token_for(code)
    desktop.store(token="bob-tok", settings={"base": platform.address, "trusted": [platform.address]},
                  config={"allow": [], "current_user": "bob"})
    desktop.start(platform.deep_link(code))

    async def scenario():
        async with Page(desktop.window_url()) as page:
            st = await page.state("confirm")
            assert st["message"] == "这个登录码属于另一个账号 Alice（alice）——确认后本机将改由该账号使用"
            assert desktop.token_file.read_text() == "bob-tok"
            assert platform.dials == 0
            await page.call("TrustAndConnect", False)
            await asyncio.to_thread(platform.wait_ready, timeout=60)
            st = await page.state("connected")
            assert st["account"] == "alice"
    asyncio.run(scenario())
    assert desktop.token_file.read_text() == token
    assert len(platform.requests("/api/local/token")) == 1


def test_bridge_refuses_pages_without_the_secret_or_from_elsewhere(desktop, platform):
    desktop.start("zum://connect?base=h&code=c")
    url = desktop.window_url()
    host = re.match(r"http://([^/]+)/", url).group(1)

    async def scenario():
        async with websockets.connect(f"ws://{host}/ws", origin=f"http://{host}") as ws:
            await ws.send(json.dumps({"type": "call", "id": 1, "method": "GetState", "args": []}))
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await asyncio.wait_for(ws.recv(), 30)
            assert closed.value.code == 1008
        async with websockets.connect(f"ws://{host}/ws", origin=f"http://{host}") as ws:
            await ws.send(json.dumps({"type": "hello", "secret": "0" * 64}))
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 30)
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            await websockets.connect(f"ws://{host}/ws", origin="http://evil.example")
        assert refused.value.status_code == 403
    asyncio.run(scenario())


def test_framework_failure_is_reported_with_exit_code_1(desktop, target):
    if target.windows:
        pytest.skip("the lock folder cannot be made unusable inside Wine")
    blocked = desktop.tmp / "not-a-folder"
    blocked.write_text("")
    r = desktop.launch(extra={"XDG_RUNTIME_DIR": str(blocked)})
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    assert lines[0].startswith("zum-desktop 启动失败: ")
    log = (desktop.local / "zum-desktop-startup.log").read_text().splitlines()
    assert len(log) == 1
    stamp, message = log[0].split(" ", 1)
    assert re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$", stamp)
    assert message == lines[0]
    # Without a desktop the message box goes to standard error as well.
    assert "详情见 %USERPROFILE%\\.local\\zum-desktop-startup.log" in r.stderr.decode()


def test_connected_desktop_runs_commands_and_serves_its_shares(desktop, platform, tmp_path):
    share = tmp_path / "share"
    share.mkdir()
    (share / "note.txt").write_text("hello")
    platform.add_token("fs-tok", username="carol", display_name="Carol")
    desktop.store(token="fs-tok", settings={"base": platform.address},
                  config={"allow": None, "current_user": "carol",
                          "shares_by_user": {"carol": [desktop.t.path(share)]}})
    desktop.start("--autostart")
    desktop.wait_ready(platform)

    resp = platform.cap_request("exec", {"command": "echo hi"}, timeout=60)
    result = json.loads(resp["resp"]) if isinstance(resp.get("resp"), str) else resp.get("resp")
    assert result["exit_code"] == 0, resp
    assert result["stdout"].strip() == "hi"

    unknown = platform.cap_request("no-such-op", {}, timeout=30)
    assert unknown.get("error") == '未知能力 "no-such-op"'

    from urllib.parse import quote
    r = platform.proxy_request("GET", "/ls?path=" + quote(desktop.t.path(share)), timeout=60)
    assert r.status == 200, (r.error, r.body)
    names = [e.get("name") for e in r.json()["entries"]]
    assert "note.txt" in names

    outside = platform.proxy_request("GET", "/ls?path=" + quote(desktop.t.path(tmp_path)), timeout=60)
    assert outside.status == 403, (outside.status, outside.body)
