"""Computer use end to end: "cua" requests from the platform stand-in to the real zum-desktop,
which starts the stand-in driver (cuafake) and speaks MCP to it."""

from __future__ import annotations

import json
import re

import pytest

from desktopkit import answer, connect_with_shares, wait_for

INIT = ('{"jsonrpc":"2.0","id":%d,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
        '"capabilities":{},"clientInfo":{"name":"corvane-local","version":"1"}}}')
INITIALIZED = '{"jsonrpc":"2.0","method":"notifications/initialized"}'
LIST = '{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}}'

TIMEOUT = "本机界面操作超时（可能目标应用没响应）；"
REFUSED = "本机界面操作被驱动拒绝；"
MISSING = "这台电脑还没装 Cua Driver（界面操作驱动），装好才能用；"
GONE = "Cua Driver 没能启动或中途退出了，可在本机连接里重试；"


class Driver:
    """The stand-in's files: its control file (read at each message), log, argv and pid."""

    def __init__(self, t, tmp):
        self.t = t
        self.dir = tmp / "driver"
        self.dir.mkdir()
        self.control = self.dir / "control"
        self.log = self.dir / "log"
        self.argv = self.dir / "argv"
        self.control.write_text("")

    def env(self, program=None) -> dict:
        return {"ZUM_CUA_DRIVER": program or self.t.path(self.t.program("cuafake")),
                "FAKE_CONTROL": self.t.path(self.control), "FAKE_CUA_LOG": self.t.path(self.log),
                "FAKE_CUA_ARGV": self.t.path(self.argv), "FAKE_CUA_PID": self.t.path(self.dir / "pid")}

    def set(self, **values):
        self.control.write_text("".join(f"{k}={v}\n" for k, v in values.items()))

    def lines(self) -> list[str]:
        return self.log.read_text(encoding="utf-8").splitlines() if self.log.exists() else []


def ok(platform, payload, timeout=60):
    kind, r = answer(platform, "cua", payload, timeout=timeout)
    assert kind == "ok", (payload, r)
    return r


def error(platform, payload, timeout=60):
    kind, r = answer(platform, "cua", payload, timeout=timeout)
    assert kind == "error", (payload, r)
    return r


def test_without_a_driver(desktop, platform, tmp_path):
    t = desktop.t
    drv = Driver(t, tmp_path)
    missing = t.path(tmp_path / "no-driver.exe")
    connect_with_shares(desktop, platform, [], extra=drv.env(missing))
    r = ok(platform, {"action": "status"})
    bad = f"环境变量 ZUM_CUA_DRIVER 指向的驱动不存在或不可执行: {missing}"
    assert json.dumps(r, ensure_ascii=False) == json.dumps(
        {"action": "status", "status": {"platform": "windows", "os_supported": True,
                                        "driver": {"found": False, "error": bad},
                                        "daemon": {"running": False, "error": "驱动未装，无法启动"},
                                        "tool_count": 0}}, ensure_ascii=False)
    assert error(platform, {"action": "list_tools"}) == MISSING + bad
    assert error(platform, {"action": "call", "tool": "click"}) == MISSING + bad


def test_the_stand_in_driver(desktop, platform, tmp_path):
    t = desktop.t
    drv = Driver(t, tmp_path)
    connect_with_shares(desktop, platform, [], extra=drv.env())

    r = ok(platform, {"action": "status"})
    assert list(r) == ["action", "status"]
    assert list(r["status"]) == ["platform", "os_supported", "driver", "daemon", "tool_count"]
    assert r["status"]["driver"] == {"found": True, "path": t.path(t.program("cuafake")), "version": "1.4.2"}
    assert r["status"]["daemon"] == {"running": True} and r["status"]["tool_count"] == 2
    assert drv.lines()[:3] == [INIT % 1, INITIALIZED, LIST]
    assert drv.argv.read_text() == "mcp --grant existing-profile\n"

    r = ok(platform, {"action": "list_tools"})
    assert json.dumps(r) == json.dumps({"action": "list_tools", "tools": [
        {"name": "click", "description": "Click at a point"}, {"name": "screenshot"}]})
    r = ok(platform, {"action": "schema", "tool": "click"})
    assert json.dumps(r) == json.dumps({"action": "schema", "tool": "click", "description": "Click at a point",
                                        "input_schema": {"type": "object", "properties": {
                                            "x": {"type": "integer"}, "y": {"type": "integer"}}}})
    r = ok(platform, {"action": "schema", "tool": "screenshot"})
    assert json.dumps(r) == json.dumps({"action": "schema", "tool": "screenshot", "description": "",
                                        "input_schema": None})

    r = ok(platform, {"action": "call", "tool": "click", "args": {"x": 1, "y": 2}, "session": "s1"})
    assert list(r) == ["action", "result"]
    args = r["result"]["params"]["arguments"]
    assert list(args) == ["x", "y", "session"] and re.fullmatch(r"s1-[0-9a-f]{8}", args["session"]), args
    assert drv.lines()[-1].startswith('{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"click",'
                                      '"arguments":{"x":1,"y":2,"session":"s1-')
    r = ok(platform, {"action": "call", "tool": "click", "args": None, "session": "s1"})
    assert r["result"]["params"]["arguments"] == {"session": args["session"]}

    for payload, want in [
        (None, "cua 参数错误: unexpected end of JSON input"),
        ({"action": "Status"}, '未知 cua action "Status"（只认 status / list_tools / schema / call）'),
        ({"action": "schema"}, "cua schema 缺 tool（先用 `cua tools` 看有哪些工具）"),
        ({"action": "schema", "tool": "Click"}, '没有这个工具 "Click"（先用 `cua tools` 看清单；名字要逐字照抄）'),
        ({"action": "call"}, "cua call 缺 tool"),
        ({"action": "call", "tool": "click", "args": [1]},
         REFUSED + "args 必须是 JSON 对象: json: cannot unmarshal array into an object"),
    ]:
        assert error(platform, payload) == want, payload

    drv.set(FAKE_CUA_MODE="rpc-error")
    assert error(platform, {"action": "call", "tool": "nope"}) == REFUSED + "驱动报错 -32602: unknown tool"
    drv.set(FAKE_CUA_RESULT='{"isError":true,"content":[{"type":"text","text":"no window"}]}')
    assert error(platform, {"action": "call", "tool": "click"}) == \
        REFUSED + '{"isError":true,"content":[{"type":"text","text":"no window"}]}'

    # A call that times out ends the driver; the next one starts another with the next id.
    # Output lines that are not JSON are quoted in a timeout.
    drv.set(FAKE_CUA_NOISE="still starting")
    ok(platform, {"action": "list_tools"})
    drv.set(FAKE_CUA_MODE="hang-call")
    assert error(platform, {"action": "call", "tool": "click", "timeout_ms": 2000}) == \
        TIMEOUT + "tools/call 超时（still starting）"
    calls = len(drv.lines())
    drv.set()
    r = ok(platform, {"action": "call", "tool": "click", "args": {}})
    assert r["result"]["params"] == {"name": "click", "arguments": {}}
    new = drv.lines()[calls:]
    assert new[:2] == [INIT % 13, INITIALIZED], new
    assert new[2].startswith('{"jsonrpc":"2.0","id":14,"method":"tools/call"'), new

    drv.set(FAKE_CUA_MODE="exit-call")
    assert error(platform, {"action": "call", "tool": "click"}) == GONE + "MCP 进程已退出"
    drv.set()
    assert ok(platform, {"action": "list_tools"})["tools"][0]["name"] == "click"
