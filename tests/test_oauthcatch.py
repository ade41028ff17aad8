"""The OAuth loopback catcher inside zum-desktop: a browser's callback on 127.0.0.1 is handed to
the platform stand-in with the device token, and answered with a page."""

from __future__ import annotations

import asyncio
import http.client
import json
import socket

from desktopkit import connect_with_shares, wait_for
from test_desktop import Page

CALLBACK = "/api/connectors/oauth/callback"
REPORT = "/api/connectors/oauth/device-callback"
FORBIDDEN = "forbidden（这个地址只接受浏览器顶层跳转）: "


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port: int, target: str, method: str = "GET", headers: dict | None = None):
    """(status, headers, body text) of one request to the catcher."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, target, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.headers, r.read().decode()
    finally:
        conn.close()


def test_callback_is_reported_with_the_device_token(desktop, platform):
    port = free_port()
    connect_with_shares(desktop, platform, [], user="dora", extra={"CONNECTOR_OAUTH_LOOPBACK_PORT": f" {port} "})

    target = CALLBACK + "?code=a%2Fb+c&state=x%20y&scope=%E4%B8%AD"
    status, headers, page = get(port, target)
    assert status == 200, page
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert "<title>✅ 授权完成</title>" in page
    rec = platform.wait_request(REPORT, method="POST", timeout=60)
    assert json.loads(rec.body) == {"text": f"http://127.0.0.1:{port}{target}"}
    assert rec.headers["Authorization"] == "Bearer tok-dora"
    assert rec.headers["Content-Type"] == "application/json"

    refused = [  # (method, target, headers, status, body)
        ("GET", target, {"Origin": "https://evil.example"}, 403, FORBIDDEN + "origin=https://evil.example"),
        ("GET", target, {"Sec-Fetch-Mode": "cors"}, 403, FORBIDDEN + "sec-fetch-mode=cors"),
        ("GET", target, {"Host": f"rebound.example:{port}"}, 403, FORBIDDEN + f"host=rebound.example:{port}"),
        ("POST", target, {}, 405, "method not allowed\n"),
        ("GET", "/api/connectors/oauth/other", {}, 404, "404 page not found\n"),
    ]
    for method, path, extra, want_status, want_body in refused:
        status, headers, body = get(port, path, method, extra)
        assert (status, body) == (want_status, want_body), (method, path, extra)
        assert headers["X-Content-Type-Options"] == "nosniff"
    assert len(platform.requests(REPORT)) == 1

    platform.forget_token("tok-dora")
    status, _, page = get(port, CALLBACK + "?code=2")
    assert status == 502
    assert "<p>unknown device token<br>请回到 Corvane 连接器面板重新点一次「去授权」。</p>" in page


def test_a_taken_port_leaves_the_tunnel_running(desktop, platform):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        connect_with_shares(desktop, platform, [], user="erin", extra={"CONNECTOR_OAUTH_LOOPBACK_PORT": str(port)})
        line = f"回环端口 {port} 被占用（连接器自动回跳不可用，授权将走手工粘贴）: "
        wait_for(lambda: desktop.debug_log.exists() and line in desktop.debug_log.read_text(), 60,
                 "the catcher's start error in the debug log")


def refuses(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            return False
    except ConnectionRefusedError:
        return True


def test_disconnect_stops_the_catcher_and_connect_starts_it_again(desktop, platform):
    port = free_port()
    platform.add_token("tok-fay", username="fay")
    desktop.manifest = platform.manifest_url
    desktop.store(token="tok-fay", settings={"base": platform.address}, config={"allow": None, "current_user": "fay"})
    desktop.start(extra={"CONNECTOR_OAUTH_LOOPBACK_PORT": str(port)})
    desktop.wait_ready(platform)
    assert get(port, CALLBACK + "?code=1")[0] == 200

    # One page throughout: on Linux the program ends a while after its last page has gone.
    async def scenario():
        async with Page(desktop.window_url()) as page:
            await page.call("Disconnect")
            await asyncio.to_thread(wait_for, lambda: refuses(port), 60, "the catcher's port to close after Disconnect")
            assert (await page.call("Connect"))["result"] == ""
            await asyncio.to_thread(platform.wait_ready, timeout=60)
            return await asyncio.to_thread(wait_for, lambda: not refuses(port) and get(port, CALLBACK + "?code=2")[0],
                                           60, "the catcher again")
    assert asyncio.run(scenario()) == 200
    assert len(platform.requests(REPORT)) == 2
