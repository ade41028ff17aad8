"""Capability requests end to end: "cap-req" frames from the platform stand-in to the real
zum-desktop, and the "cap-resp" frames it answers with (shell commands, port probes, jobs)."""

from __future__ import annotations

import socket
import time

import pytest

from desktopkit import answer, connect_with_shares, stop_ticker, wait_for, wait_ticker_ended


@pytest.fixture
def connected(desktop, platform, tmp_path):
    share = tmp_path / "share"
    share.mkdir()
    connect_with_shares(desktop, platform, [share])
    return desktop


def quoted(target, p) -> str:
    return f'"{target.path(p)}"'


def test_shell_commands(connected, platform, tmp_path):
    t = connected.t
    work = tmp_path / "work dir"
    work.mkdir()

    kind, r = answer(platform, "exec", {"command": "echo out && echo err 1>&2 && exit 3", "cwd": t.path(work)})
    assert kind == "ok", r
    assert list(r) == ["duration_ms", "exit_code", "stderr", "stdout"]
    assert r["exit_code"] == 3
    assert r["stdout"].strip() == "out" and r["stderr"].strip() == "err"

    # Quotes and "&" inside quotes reach the shell as written.
    kind, r = answer(platform, "exec", {"command": 'echo "a & b"'})
    assert kind == "ok", r
    assert r["stdout"].strip() == ('"a & b"' if t.windows else "a & b")

    missing = tmp_path / "no such dir"
    kind, r = answer(platform, "exec", {"command": "echo x", "cwd": t.path(missing)})
    assert kind == "ok", r
    assert r["exit_code"] == -1 and r["stdout"] == ""
    assert t.path(missing) in r["stderr"]

    # The answer comes at the deadline with the shell ended. The deadline leaves the program
    # ample time to start: Wine cannot end a process that is still starting.
    sleeper = f'{quoted(t, t.program("procfake"))} out ready sleep 30000'
    start = time.monotonic()
    kind, r = answer(platform, "exec", {"command": sleeper, "timeout_ms": 8000}, timeout=120)
    took = time.monotonic() - start
    assert kind == "ok", r
    assert r["exit_code"] == 1 and r["stdout"].strip() == "ready", r
    assert 8 <= took < 30, took  # the program would have ended on its own at 30 s

    for op, payload, want in [
        ("exec", None, "exec 参数错误: "),
        ("exec", "not an object", "exec 参数错误: "),
        ("exec", {"command": 5}, "exec 参数错误: "),
        ("exec", {"cmd": "x"}, "command 不能为空"),
        ("port", {"host": "127.0.0.1", "port": "80"}, "port 参数错误: "),
        ("job-log", None, "job-log 参数错误: "),
        ("EXEC", {"command": "echo"}, '未知能力 "EXEC"'),
    ]:
        kind, r = answer(platform, op, payload)
        assert kind == "error" and r.startswith(want), (op, payload, r)


def test_port_probes(connected, platform):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    try:
        kind, r = answer(platform, "port", {"host": "127.0.0.1", "port": port, "protocol": "tcp"})
        assert kind == "ok", r
        assert r == {"addr": f"127.0.0.1:{port}", "note": "端口可达；完整双向转发待 gate relay 数据通道联调（M0 里程碑）",
                     "protocol": "tcp", "reachable": True}
    finally:
        listener.close()
    kind, r = answer(platform, "port", {"host": "127.0.0.1", "port": port})
    assert kind == "error" and r.startswith(f"本机 127.0.0.1:{port} 不可达: "), r


def test_background_jobs(connected, platform, tmp_path):
    t = connected.t
    fake = quoted(t, t.program("procfake"))

    kind, job = answer(platform, "exec-bg", {"command": f"{fake} lines 3 x"})
    assert kind == "ok", job
    assert list(job) == ["job_id", "state"] and job["state"] == "running"
    jid = job["job_id"]

    def log(offset=0):
        kind, r = answer(platform, "job-log", {"job_id": jid, "offset": offset})
        assert kind == "ok", r
        return r

    page = wait_for(lambda: (lambda r: r if r["state"] != "running" else None)(log(1)), 120, "the job's end")
    assert list(page) == ["job_id", "state", "exit_code", "started_at", "updated_at", "lines", "next_offset",
                          "truncated"]
    assert (page["state"], page["exit_code"], page["lines"], page["next_offset"]) == ("exited", 0, ["x2", "x3"], 3)

    # A job whose program started another one that keeps running: kill ends both.
    tick = tmp_path / "tick"
    kind, job = answer(platform, "exec-bg", {"command": f"{fake} spawn tick {quoted(t, tick)} 120000"})
    assert kind == "ok", job
    live = job["job_id"]
    wait_for(lambda: tick.exists() and tick.stat().st_size > 0, 120, "the ticking child")
    kind, r = answer(platform, "job-kill", {"job_id": live})
    assert (kind, r) == ("ok", {"ok": True, "state": "killed"})
    try:
        wait_ticker_ended(tick)  # the job's child ended with it
    finally:
        stop_ticker(tick)

    kind, r = answer(platform, "job-list")
    assert kind == "ok", r
    states = {j["job_id"]: (j["state"], j["exit_code"]) for j in r["jobs"]}
    assert states == {jid: ("exited", 0), live: ("killed", -9)}

    kind, r = answer(platform, "exec-bg", {"command": "echo x", "cwd": t.path(tmp_path / "gone")})
    assert kind == "error", r
    assert len(answer(platform, "job-list")[1]["jobs"]) == 2

    kind, r = answer(platform, "job-reap")
    assert (kind, r) == ("ok", {"ok": True, "reaped": 2, "remaining": 0})
    assert answer(platform, "job-log", {"job_id": jid}) == ("error", f"没有这个任务: {jid}")
