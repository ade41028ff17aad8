"""The platform stand-in itself: the tunnel answers, frames and records, and the HTTP routes
that the black-box tests rely on."""

import asyncio
import base64
import hashlib
import http.client as http_client
import json
import ssl
import time
import urllib.error
import urllib.request

import pytest
import websockets

from devplatform import (Accept, Drop, HttpReply, NoConnection, Refuse, Reject, Reply, Silence,
                         Welcome)

HELLO = '{"type":"hello","token":"tok-1","capabilities":["exec","port","fs","screenshot"],"version":"v2.5.0"}\n'


def http(platform, method, path, body=None, headers=None):
    """(status, body bytes) of one request to the stand-in."""
    req = urllib.request.Request(platform.url + path, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


async def handshake(platform, hello=HELLO, within=30):
    """Dials, sends hello, returns (connection, first answer or the close/failure); None when
    nothing came within the given seconds."""
    ws = await websockets.connect(platform.ws_url, open_timeout=60)
    await ws.send(hello)
    try:
        return ws, await asyncio.wait_for(ws.recv(), within)
    except websockets.ConnectionClosed as e:
        return ws, e
    except asyncio.TimeoutError:
        return ws, None


@pytest.mark.parametrize("answer, expect", [
    (Welcome(), '{"type":"welcome"}\n'),
    (Welcome(min="v2.6.0", username="alice", name="Alice 艾"),
     '{"type":"welcome","min":"v2.6.0","username":"alice","name":"Alice 艾"}\n'),
    (Welcome(extra={"x": 1}, then=({"type": "notify", "op": "connected"},)), '{"type":"welcome","x":1}\n'),
    (Reject(4001, "令牌已吊销"), (4001, "令牌已吊销")),
    (Reject(4002, "device unknown"), (4002, "device unknown")),
    (Reply({"type": "pong"}), '{"type":"pong"}\n'),
    (Reply("not json"), "not json"),
    (Silence(), None),
    (Drop(), (1006, None)),
], ids=["bare", "all-keys", "extra-then", "4001", "4002", "wrong-frame", "not-json", "silence", "drop"])
def test_hello_answers(platform, answer, expect):
    platform.on_hello(answer)

    async def client():
        # Silence is seen as nothing within a short while; every other answer comes well before 30 s.
        ws, got = await handshake(platform, within=0.5 if isinstance(answer, Silence) else 30)
        rest = None
        if isinstance(answer, Welcome) and answer.then:
            rest = await asyncio.wait_for(ws.recv(), 30)
        if isinstance(got, websockets.ConnectionClosed):
            got = (got.rcvd.code, got.rcvd.reason) if got.rcvd else (1006, None)
        open_after = ws.open
        await ws.close()
        return got, rest, open_after

    got, rest, open_after = asyncio.run(client())
    assert got == expect
    if isinstance(answer, Welcome) and answer.then:
        assert rest == '{"type":"notify","op":"connected"}\n'
    assert open_after == isinstance(answer, (Welcome, Reply, Silence))
    conn = platform.wait_closed(timeout=60)
    assert conn.index == 1 and conn.hello.raw == HELLO
    assert conn.hello.data["capabilities"] == ["exec", "port", "fs", "screenshot"]
    assert conn.welcomed == isinstance(answer, Welcome)
    if isinstance(answer, Reject):
        assert conn.close_code == answer.code  # the client echoed the close


def test_refused_upgrade_counts_as_dial(platform):
    platform.on_hello(Refuse(403))

    async def client():
        with pytest.raises(websockets.InvalidStatusCode) as e:
            await websockets.connect(platform.ws_url, open_timeout=60)
        return e.value.status_code

    assert asyncio.run(client()) == 403
    assert platform.dials == 1 and platform.connections == []


def test_answers_follow_in_order_and_last_repeats(platform):
    platform.on_hello(Reject(4001, "no"), Welcome(username="bob"))

    async def client():
        seen = []
        for _ in range(3):
            ws, got = await handshake(platform)
            seen.append(got.rcvd.code if isinstance(got, websockets.ConnectionClosed) else json.loads(got))
            await ws.close()
        return seen

    assert asyncio.run(client()) == [4001, {"type": "welcome", "username": "bob"},
                                     {"type": "welcome", "username": "bob"}]
    assert platform.dials == 3
    assert [c.index for c in platform.connections] == [1, 2, 3]
    assert platform.wait_connection(3, timeout=60).hello.raw == HELLO


def test_default_answer_checks_the_token(platform):
    code = platform.add_code(username="alice", display_name="Alice")
    status, body = http(platform, "POST", "/api/local/token", json.dumps({"code": code}).encode(),
                        {"Content-Type": "application/json"})
    token = json.loads(body)["token"]
    assert status == 200 and token.startswith("dev-")

    async def client(hello):
        ws, got = await handshake(platform, hello)
        await ws.close()
        return got

    got = asyncio.run(client(json.dumps({"type": "hello", "token": token}) + "\n"))
    assert json.loads(got) == {"type": "welcome", "username": "alice", "name": "Alice"}
    got = asyncio.run(client(HELLO))
    assert isinstance(got, websockets.ConnectionClosed) and got.rcvd.code == 4001


def test_frames_both_ways_and_records(platform):
    platform.on_hello(Welcome())

    async def client():
        ws, _ = await handshake(platform)
        await asyncio.to_thread(platform.wait_connection, timeout=60)
        sent = [
            {"type": "ping"},
            {"type": "kick", "error": "另一台设备登录"},
            {"type": "conn-req", "id": "c1"},
            {"type": "cap-req", "id": "r1", "op": "exec", "payload": {"command": "echo hi"}},
            {"type": "notify", "op": "connected"},
        ]
        for f in sent:
            await asyncio.to_thread(platform.send, f)
        got = [await asyncio.wait_for(ws.recv(), 30) for _ in sent]
        await asyncio.to_thread(platform.send, b"\x00raw", binary=True)
        got.append(await asyncio.wait_for(ws.recv(), 30))
        # The client's own frames: recorded as text, a ping answered with pong.
        await ws.send('{"type":"conn-auto"}\n')
        await ws.send("garbage")
        await ws.send('{"type":"ping"}\n')
        pong = await asyncio.wait_for(ws.recv(), 30)
        await ws.send(b'{"type":"cap-resp","id":"r1","resp":{"exit_code":0}}\n')
        await asyncio.to_thread(platform.wait_frame, "cap-resp", timeout=60)
        await asyncio.to_thread(platform.close, 4001, "after welcome")
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await asyncio.wait_for(ws.recv(), 30)
        return sent, got, pong, closed.value.rcvd

    sent, got, pong, rcvd = asyncio.run(client())
    assert got[:-1] == [json.dumps(f, ensure_ascii=False, separators=(",", ":")) + "\n" for f in sent]
    assert got[-1] == b"\x00raw"
    assert pong == '{"type":"pong"}\n'
    assert (rcvd.code, rcvd.reason) == (4001, "after welcome")

    frames = platform.frames(conn=1)
    assert [f.raw for f in frames[1:4]] == ['{"type":"conn-auto"}\n', "garbage", '{"type":"ping"}\n']
    assert frames[2].data is None and frames[2].type is None
    resp = platform.frames("cap-resp")[0]
    assert resp.binary and resp.data == {"type": "cap-resp", "id": "r1", "resp": {"exit_code": 0}}
    assert [f.seq for f in platform.frames()] == list(range(1, 6))
    conn = platform.wait_closed(timeout=60)
    assert not conn.open
    with pytest.raises(NoConnection):
        platform.send({"type": "ping"})


def test_drop_and_waits(platform):
    platform.on_hello(Welcome())

    async def client():
        ws, _ = await handshake(platform)
        await asyncio.to_thread(platform.drop)
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await asyncio.wait_for(ws.recv(), 30)
        return closed.value.rcvd

    assert asyncio.run(client()) is None  # no close frame
    assert platform.wait_closed(timeout=60).close_code is None
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="frame pong"):
        platform.wait_frame("pong", timeout=0.2)
    assert time.monotonic() - start < 30, "the wait outlived its time limit"


def test_request_helpers_pair_replies_by_id(platform):
    """cap_request, conn_request and proxy_request against a device that answers in the tunnel's way."""
    platform.on_hello(Welcome())

    async def device():
        ws, _ = await handshake(platform)
        await ws.send('{"type":"conn-auto"}\n')
        async for text in ws:
            f = json.loads(text)
            t, fid = f["type"], f.get("id")
            if t == "cap-req":
                await ws.send(json.dumps({"type": "cap-resp", "id": "other", "resp": 1}) + "\n")
                await ws.send(json.dumps({"type": "cap-resp", "id": fid, "resp": {"op": f["op"]}}) + "\n")
            elif t == "conn-req":
                await ws.send(json.dumps({"type": "conn-ack", "id": fid, "error": "本机拒绝"}) + "\n")
            elif t == "proxy-open":
                await ws.send(json.dumps({"type": "proxy-ack", "id": fid, "ok": True}) + "\n")
                body = b""
            elif t == "proxy-http":
                head = f["payload"]
            elif t == "proxy-body":
                body += base64.b64decode(f["payload"]["b64"])
            elif t == "proxy-req-end":
                reply = json.dumps({"head": head, "body": body.decode()}).encode()
                await ws.send(json.dumps({"type": "proxy-http-resp", "id": fid, "payload": {
                    "headers": {"Content-Type": ["application/json"]}, "host": "pipe", "status": 200}}) + "\n")
                for i in range(0, len(reply), 4096):
                    chunk = base64.b64encode(reply[i:i + 4096]).decode()
                    await ws.send(json.dumps({"type": "proxy-data", "id": fid, "payload": {"b64": chunk}}) + "\n")
                await ws.send(json.dumps({"type": "proxy-end", "id": fid}) + "\n")
                await ws.close()

    async def main():
        task = asyncio.create_task(device())
        conn = await asyncio.to_thread(platform.wait_ready)
        cap = await asyncio.to_thread(platform.cap_request, "exec", {"command": "dir"}, timeout=60)
        ack = await asyncio.to_thread(platform.conn_request, timeout=60)
        resp = await asyncio.to_thread(platform.proxy_request, "POST", "/write?path=a", body=b"x" * 70000,
                                       headers={"X-A": "1"}, chunk=32768, timeout=60, conn=conn)
        await asyncio.wait_for(task, 60)
        return cap, ack, resp

    cap, ack, resp = asyncio.run(main())
    assert cap["resp"] == {"op": "exec"} and cap["id"].startswith("dp")
    assert ack["error"] == "本机拒绝"
    assert (resp.status, resp.host, resp.error) == (200, "pipe", "")
    got = resp.json()
    assert got["head"] == {"method": "POST", "url": "/write?path=a", "headers": {"X-A": ["1"]}}
    assert got["body"] == "x" * 70000
    assert len(platform.frames("proxy-body")) == 0  # the device never sends those
    assert [a["op"] for a in platform.activity] == ["fs", "exec"]


def test_token_route(platform):
    code = platform.add_code(username="alice", display_name="Alice", token="tok-A")
    fixed = platform.add_code("fixed", device={"name": "PC", "nickname": "书房"}, reusable=True)
    post = lambda body: http(platform, "POST", "/api/local/token", body, {"Content-Type": "application/json"})
    body = json.dumps({"arch": "amd64", "code": code, "name": "host-1", "os": "windows"}).encode()

    assert post(body) == (200, json.dumps({"token": "tok-A", "username": "alice", "display_name": "Alice",
                                           "device": {"name": "host-1", "nickname": ""}},
                                          ensure_ascii=False).encode())
    rec = platform.requests("/api/local/token")[0]
    assert rec.body == body and rec.method == "POST"
    assert rec.headers["Content-Type"] == "application/json" and "Authorization" not in rec.headers
    assert platform.tokens["tok-A"].username == "alice"

    cases = [  # (body, status, reply's "error" or "token")
        (body, 400, {"error": "登录码无效或已过期"}),                 # spent
        (json.dumps({"code": "nope"}).encode(), 400, {"error": "登录码无效或已过期"}),
        (b"{not json", 400, {"error": "请求格式错误"}),
        (json.dumps({"code": fixed}).encode(), 200, {"device": {"name": "PC", "nickname": "书房"}}),
        (json.dumps({"code": fixed}).encode(), 200, {"device": {"name": "PC", "nickname": "书房"}}),
    ]
    for req, status, part in cases:
        got_status, got = post(req)
        got = json.loads(got)
        assert got_status == status and {k: got.get(k) for k in part} == part, (req, got)

    platform.set_token_reply(200, {"error": "账号已停用"})
    assert post(body) == (200, '{"error": "账号已停用"}'.encode())
    platform.set_token_reply(502, "bad gateway")
    assert post(body) == (502, b"bad gateway")
    platform.set_token_reply()
    assert post(json.dumps({"code": fixed}).encode())[0] == 200
    assert len(platform.requests("/api/local/token")) == 9


def test_audit_and_other_routes(platform):
    get = lambda path, **h: http(platform, "GET", path, headers=h)
    assert get("/api/local/device/audit?limit=50", Authorization="Bearer tok-A") == (200, b'{"items": []}')
    rec = platform.wait_request("/api/local/device/audit", timeout=60)
    assert rec.headers["Authorization"] == "Bearer tok-A" and rec.query == {"limit": "50"}
    assert rec.raw_query == "limit=50"

    platform.set_audit({"items": [{"ts": "2026-01-02T03:04:05Z", "op": "exec", "summary": "dir"}]})
    assert json.loads(get("/api/local/device/audit?limit=1")[1])["items"][0]["op"] == "exec"
    platform.set_audit("not json")
    assert get("/api/local/device/audit?limit=1") == (200, b"not json")
    platform.set_audit(status=401)
    assert get("/api/local/device/audit?limit=1")[0] == 401

    status, page = get("/local/app-login?from=app")
    assert status == 200 and f"zum://connect?base={platform.address}&amp;code=".encode() in page
    assert get("/api/local/nothing") == (404, b"404 page not found\n")

    platform.set_route("POST", "/api/local/meetings/{id}/video-attach",
                       lambda req: HttpReply(200, {"id": req.path.split("/")[4], "len": len(req.body)}))
    assert http(platform, "POST", "/api/local/meetings/m7/video-attach", b"abc") == (200, b'{"id": "m7", "len": 3}')
    assert http(platform, "POST", "/api/local/meetings/m7/x/video-attach", b"")[0] == 404
    platform.set_route("GET", "/local/app-login", HttpReply(302))
    assert get("/local/app-login")[0] == 302
    platform.set_route("GET", "/local/app-login", None)
    assert get("/local/app-login")[0] == 200


def test_cut_reply_announces_the_whole_body_and_ends_early(platform):
    platform.set_route("GET", "/pkg", HttpReply(200, b"0123456789" * 100, cut_after=25))
    conn = http_client.HTTPConnection("127.0.0.1", platform.port, timeout=60)
    try:
        conn.request("GET", "/pkg")
        r = conn.getresponse()
        assert r.status == 200 and r.headers["Content-Length"] == "1000"
        with pytest.raises(http_client.IncompleteRead) as cut:
            r.read()
        assert cut.value.partial == b"0123456789" * 2 + b"01234"
    finally:
        conn.close()


def test_files_and_the_update_manifest(platform):
    data = bytes(range(256)) * 3
    assert platform.add_file("/dl/Setup.exe", data) == platform.url + "/dl/Setup.exe"
    assert http(platform, "GET", "/dl/Setup.exe") == (200, data)
    assert platform.manifest_url == platform.url + "/releases/local/desktop/manifest.json"
    path = "/releases/local/desktop/manifest.json"
    assert http(platform, "GET", path)[0] == 404

    cases = [  # (arguments, the manifest's "packages")
        (("v9.0.0", "/dl/Setup.exe"),
         {"windows": {"url": platform.url + "/dl/Setup.exe", "sha256": hashlib.sha256(data).hexdigest()}}),
        (("9.0.0", "/dl/Setup.exe", "AB"), {"windows": {"url": platform.url + "/dl/Setup.exe", "sha256": "AB"}}),
        (("9.0.0", "https://o.example/none.exe"), {"windows": {"url": "https://o.example/none.exe", "sha256": ""}}),
        (("9.0.0",), {}),
    ]
    for args, packages in cases:
        sha = args[2:] and {"sha256": args[2]} or {}
        manifest = platform.set_manifest(*args[:2], **sha)
        status, body = http(platform, "GET", path)
        assert status == 200 and json.loads(body) == manifest == {"stable": args[0], "packages": packages}, args


def test_tls_listener_serves_the_routes_with_a_certificate_for_loopback(tls_platform):
    ctx = ssl.create_default_context(cafile=tls_platform.ca_file)
    for host in ["127.0.0.1", "localhost"]:
        with urllib.request.urlopen(f"https://{host}:{tls_platform.tls_port}/local/app-login", context=ctx,
                                    timeout=60) as r:
            assert r.status == 200 and b"zum://connect" in r.read(), host
    assert tls_platform.tls_address == f"127.0.0.1:{tls_platform.tls_port}"
    assert len(tls_platform.requests("/local/app-login")) == 2
    # Trusted by nobody else.
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(f"https://127.0.0.1:{tls_platform.tls_port}/local/app-login",
                               context=ssl.create_default_context(), timeout=60)


def test_oauth_callback_route_knows_device_tokens(platform):
    platform.add_token("tok-C")
    body = json.dumps({"text": "http://127.0.0.1:38471/api/connectors/oauth/callback?code=x"}).encode()
    post = lambda auth: http(platform, "POST", "/api/connectors/oauth/device-callback", body,
                             {"Content-Type": "application/json", **({"Authorization": auth} if auth else {})})
    assert post("Bearer tok-C") == (200, b'{"ok": true}')
    for auth in ["Bearer tok-unknown", "tok-C", "Bearer ", None]:
        status, reply = post(auth)
        assert status == 401 and json.loads(reply)["error"], auth
    assert platform.requests("/api/connectors/oauth/device-callback")[0].body == body


def test_stop_ends_open_connections(platform):
    platform.on_hello(Accept(), Welcome())  # the first hello's token is unknown: closed with 4001

    async def client():
        ws, first = await handshake(platform)
        ws, _ = await handshake(platform)
        start = time.monotonic()
        await asyncio.to_thread(platform.stop)
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await asyncio.wait_for(ws.recv(), 60)
        return first.rcvd.code, closed.value.rcvd, time.monotonic() - start

    code, rcvd, took = asyncio.run(client())
    assert code == 4001
    # Dropped at once: a connection left to the server's own shutdown would get a close frame
    # seconds later.
    assert rcvd is None, rcvd
    assert took < 60
