"""scripts/demo as a user runs it, without a terminal: it pairs, shows the connected state, tours
the folder it shares, answers typed commands, ends quietly however it is ended, and leaves no
process and no shared folder behind."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import REPO, make_target

DEMO = REPO / "scripts" / "demo"
# A Wine session starts in the demo and a cold Wine is slow: generous bounds, named on failure.
RUN_BOUND = {"linux": 180, "windows": 900}
# A command that runs until it is ended, and how its process shows.
LONG_COMMAND = {"linux": ("sleep 600", "sleep 600"), "windows": ("ping -n 600 127.0.0.1", "ping -n 600")}


class Demo:
    """One run of scripts/demo on a built target, with its own folder; `stop` ends whatever
    of it is still running."""

    def __init__(self, target, tmp: Path, wine_session):
        self.t = target
        self.dir = tmp / "demo"
        self.out_file = tmp / "demo.out"
        self.err_file = tmp / "demo.err"
        self.proc: subprocess.Popen | None = None
        # The demo runs its own Wine session for the build folder: the tests' one must end
        # first (the next test that needs one starts it again).
        if target.windows:
            wine_session.stop()

    @property
    def marker(self) -> bytes:
        # Every process the demo starts inherits its environment, this entry included.
        return f"ZUM_DEMO_DIR={self.dir}".encode()

    def start(self, stdin=subprocess.DEVNULL) -> subprocess.Popen:
        env = dict(os.environ, ZUM_DEMO_BUILD=str(self.t.build), ZUM_DEMO_DIR=str(self.dir))
        args = [str(DEMO)] + (["--windows"] if self.t.windows else [])
        with open(self.out_file, "wb") as out, open(self.err_file, "wb") as err:
            # Its own process group, as a terminal's foreground job: Ctrl+C is a SIGINT to it.
            self.proc = subprocess.Popen(args, stdin=stdin, stdout=out, stderr=err, env=env,
                                         start_new_session=True)
        return self.proc

    def run(self, typed: str | None = None) -> tuple[int, str, str]:
        """Runs the demo to its end with `typed` as its input (None: input closed)."""
        if typed is None:
            self.start()
        else:
            self.start(subprocess.PIPE).stdin.write(typed.encode())
            self.proc.stdin.close()
        return self.wait()

    def wait(self) -> tuple[int, str, str]:
        bound = RUN_BOUND[self.t.name]
        try:
            rc = self.proc.wait(bound)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the demo did not end within {bound} s:\n{self.output}")
        return rc, self.output, self.err_file.read_text(errors="replace")

    @property
    def output(self) -> str:
        return self.out_file.read_text(errors="replace") if self.out_file.exists() else ""

    def wait_for(self, pred, what: str) -> None:
        bound = RUN_BOUND[self.t.name]
        end = time.monotonic() + bound
        while not pred():
            if self.proc.poll() is not None or time.monotonic() > end:
                pytest.fail(f"no {what} while the demo ran (within {bound} s):\n{self.output}")
            time.sleep(0.2)

    def leftovers(self) -> list[str]:
        """Processes (pid and command line) that the demo started and that still run."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                if self.marker not in Path(f"/proc/{entry}/environ").read_bytes():
                    continue
                cmd = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
                state = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if state != "Z":
                found.append(f"{entry} {cmd.strip()}")
        return found

    def stop(self) -> None:
        """After a failed test: asks the demo to end, then ends what is left by force."""
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(30)
        m = re.search(r"^demo: shared folder: (.+)$", self.output, re.M)
        if m:
            shutil.rmtree(host_path(self.t, m.group(1)), ignore_errors=True)
        for line in self.leftovers():
            try:
                os.kill(int(line.split()[0]), signal.SIGKILL)
            except OSError:
                pass
        if self.t.windows:
            subprocess.run([str(REPO / "scripts" / "wine-session"), "stop", str(self.t.build)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=120)


@pytest.fixture(params=["linux", "windows"])
def demo(request, wine_session, tmp_path):
    d = Demo(make_target(request.param, wine_session), tmp_path, wine_session)
    yield d
    d.stop()


def shared_folder(output: str) -> str:
    m = re.search(r"^demo: shared folder: (.+)$", output, re.M)
    assert m, output
    return m.group(1)


def host_path(target, shown: str) -> Path:
    return Path(shown[2:].replace("\\", "/")) if target.windows else Path(shown)


def assert_ended_cleanly(demo, rc: int, output: str, err: str, want_rc: int) -> None:
    assert "Traceback" not in output + err, output + err
    assert err == "", err
    assert rc == want_rc, output
    assert output.rstrip().endswith(f"demo: stopped; logs in {demo.dir}"), output
    assert demo.leftovers() == [], output
    assert not host_path(demo.t, shared_folder(output)).exists(), "the shared folder is left behind"


def test_demo_pairs_and_tours_its_shared_folder(demo):
    rc, output, err = demo.run(None)

    states = re.findall(r"^demo: zum-desktop state: (.*)$", output, re.M)
    assert states and states[-1].startswith("connected 127.0.0.1:") and "Demo（demo）" in states[-1], output
    share = shared_folder(output)
    sep = "\\" if demo.t.windows else "/"
    tour = output[output.index(f"demo> ls {share}\n"):]
    listing = tour[:tour.index("demo> cat")]
    assert re.findall(r"^  (\S+)", listing, re.M) == ["notes/", "hello.txt", "说明.txt"], listing
    assert f"demo> cat {share}{sep}说明.txt\n这是演示用的共享文件夹，演示结束时会删除。\n" in tour
    assert re.search(rf"^demo> get {re.escape(share)}\n{re.escape(share)}: gzip'd tar of \d+ bytes, "
                     r"4 entries \(3 files\)$", tour, re.M), tour
    assert re.search(r"^demo> run echo hello from zum-desktop\nhello from zum-desktop\r?\nexit code 0 ", tour, re.M), tour
    assert "HTTP " not in output and "error" not in output.lower(), output
    assert_ended_cleanly(demo, rc, output, err, 0)


def test_typed_commands_answer_for_any_path_until_quit(demo):
    sep = "\\" if demo.t.windows else "/"
    typed = "\n".join([
        "help",
        "ls notes",
        f"cat notes{sep}todo.md",
        "get hello.txt",
        "cat notes",
        "ls no-such-folder",
        "ls " + ("Z:\\" if demo.t.windows else "/"),
        "frobnicate",
        "run echo typed",
        "quit",
        "run echo after-quit",
    ]) + "\n"
    rc, output, err = demo.run(typed)

    typed_part = output[output.index("demo> help\n"):]
    answers = dict(re.findall(r"^demo> (.*)\n((?:(?!demo> ).*\n)*)", typed_part, re.M))
    assert all(c in answers["help"] for c in ("run COMMAND", "ls PATH", "cat PATH", "get PATH", "quit")), answers
    assert re.search(r"notes\n  todo\.md +54\n$", answers["ls notes"]), answers
    assert answers[f"cat notes{sep}todo.md"] == "- pair this computer\n- share a folder\n- run a command\n"
    assert answers["get hello.txt"] == "hello.txt: 60 bytes\n"
    assert answers["cat notes"].startswith("HTTP 400: is_dir: "), answers
    assert answers["ls no-such-folder"].startswith("HTTP 404: not_found: "), answers
    assert answers["ls " + ("Z:\\" if demo.t.windows else "/")].startswith("HTTP 403: outside_shares: "), answers
    assert answers["frobnicate"] == "unknown command 'frobnicate'; type help\n"
    assert answers["run echo typed"].split("\n")[0].rstrip("\r") == "typed", answers
    assert "after-quit" not in output
    assert_ended_cleanly(demo, rc, output, err, 0)


@pytest.mark.parametrize("sig, command", [
    (signal.SIGINT, None),
    (signal.SIGINT, "long"),
    (signal.SIGTERM, "long"),
], ids=["ctrl-c-idle", "ctrl-c-during-a-command", "sigterm-during-a-command"])
def test_demo_ends_quietly_when_interrupted(demo, sig, command):
    proc = demo.start(subprocess.PIPE)
    if command:
        line, shows = LONG_COMMAND[demo.t.name]
        proc.stdin.write(f"run {line}\n".encode())
        proc.stdin.flush()
        demo.wait_for(lambda: any(shows in p for p in demo.leftovers()), "process of the long command")
    else:
        demo.wait_for(lambda: re.search(r"hello from zum-desktop\r?\nexit code 0 ", demo.output), "end of the tour")
    os.killpg(proc.pid, sig)
    rc, output, err = demo.wait()
    proc.stdin.close()

    assert "demo: interrupted" in output, output
    assert_ended_cleanly(demo, rc, output, err, 130)
