"""Shared fixtures of the black-box tests.

- `target`: one built target per parameter ("linux", "windows"); a target whose build folder
  is missing is skipped. Its programs run natively, or under Wine through scripts/wine-run
  inside one Wine session per test run (started on first use, stopped at the end).
- `platform`: the platform stand-in (tools/devplatform), started and stopped per test.

Build folders: ZUM_BUILD_LINUX and ZUM_BUILD_WINDOWS, by default build/linux and build/windows.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import threading
from pathlib import Path
from typing import Optional, Sequence

import pytest

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))

from devplatform import Platform  # noqa: E402

WINE_RUN = REPO / "scripts" / "wine-run"
WINE_SESSION = REPO / "scripts" / "wine-session"

BUILDS = {
    "linux": Path(os.environ.get("ZUM_BUILD_LINUX") or REPO / "build" / "linux").resolve(),
    "windows": Path(os.environ.get("ZUM_BUILD_WINDOWS") or REPO / "build" / "windows").resolve(),
}


def end_process(proc: subprocess.Popen, grace: float) -> None:
    """Asks proc to end, and kills it when it has not ended after grace seconds."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(grace)


class WineSession:
    """One Wine session (display and prefix server) for the whole test run, only when used."""

    def __init__(self, build: Path):
        self.build = build
        self.started = False
        self._lock = threading.Lock()

    def ensure(self) -> None:
        with self._lock:
            if self.started:
                return
            # The session's server keeps its output open: never capture it through a pipe.
            with tempfile.TemporaryFile() as log:
                rc = subprocess.run([str(WINE_SESSION), "start", str(self.build)],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    timeout=600).returncode
                if rc != 0:
                    log.seek(0)
                    pytest.fail(f"wine-session start failed ({rc}): {log.read().decode(errors='replace')}")
            self.started = True

    def stop(self) -> None:
        with self._lock:
            if self.started:
                subprocess.run([str(WINE_SESSION), "stop", str(self.build)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=120)
                self.started = False


class Target:
    """A built target: finds its programs and runs them natively or under Wine."""

    def __init__(self, name: str, build: Path, wine: Optional[WineSession]):
        self.name = name
        self.build = build
        self.windows = name == "windows"
        self._wine = wine
        self._procs: list[subprocess.Popen] = []

    def __repr__(self) -> str:
        return f"<Target {self.name} {self.build}>"

    def program(self, name: str) -> Path:
        """The built program `name` (without ".exe"); fails the test when it was not built."""
        exe = name + ".exe" if self.windows else name
        for p in (self.build / "cmd" / name / exe, self.build / exe, self.build / "bin" / exe):
            if p.is_file():
                return p
        for p in sorted(self.build.rglob(exe)):
            if p.is_file() and "CMakeFiles" not in p.parts:
                return p
        pytest.fail(f"{exe} is not built in {self.build}")

    def command(self, name: str, *args: str) -> list[str]:
        """The argument list that runs program `name` with `args` on this target."""
        prog = self.program(name)
        if self.windows:
            self.ensure_wine()
            return [str(WINE_RUN), str(prog), *args]
        return [str(prog), *args]

    def ensure_wine(self) -> None:
        """Starts the Wine session (its display first) when this is the Windows target: a
        first Wine program without the display makes the prefix headless for everyone."""
        if self.windows:
            assert self._wine is not None
            self._wine.ensure()

    def env(self, extra: Optional[dict] = None, *, base: Optional[dict] = None) -> dict:
        """The environment for a program: `base` (default: this process's) plus `extra`."""
        env = dict(os.environ if base is None else base)
        if self.windows:
            env["ZUM_WINE_BUILD"] = str(self.build)
        env.update(extra or {})
        return env

    def path(self, p: os.PathLike | str) -> str:
        """A host path as the program sees it ("Z:\\..." under Wine)."""
        p = str(Path(p).resolve())
        return "Z:" + p.replace("/", "\\") if self.windows else p

    def run(self, name: str, *args: str, env: Optional[dict] = None, timeout: float = 60,
            input: Optional[bytes] = None, cwd: Optional[os.PathLike] = None) -> subprocess.CompletedProcess:
        """Runs a program to its end; stdout and stderr are captured as bytes."""
        return subprocess.run(self.command(name, *args), env=self.env(env), input=input,
                              stdin=None if input is not None else subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, cwd=cwd)

    def start(self, name: str, *args: str, env: Optional[dict] = None,
              stdout: int | None = subprocess.PIPE, stderr: int | None = subprocess.PIPE,
              cwd: Optional[os.PathLike] = None) -> subprocess.Popen:
        """Starts a program in the background; the test's teardown ends it if it still runs."""
        proc = subprocess.Popen(self.command(name, *args), env=self.env(env), stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=stderr, cwd=cwd)
        self._procs.append(proc)
        return proc

    def stop_all(self) -> None:
        for proc in self._procs:
            end_process(proc, 5)
            for f in (proc.stdout, proc.stderr):
                if f is not None:
                    f.close()
        self._procs.clear()


@pytest.fixture(scope="session")
def wine_session():
    session = WineSession(BUILDS["windows"])
    yield session
    session.stop()


def _built(name: str) -> bool:
    return (BUILDS[name] / "CMakeCache.txt").is_file()


def make_target(name: str, wine_session: WineSession) -> Target:
    """The built target `name`; skips the test (or module) when it was not built."""
    if not _built(name):
        pytest.skip(f"no {name} build in {BUILDS[name]}")
    return Target(name, BUILDS[name], wine_session if name == "windows" else None)


def start_platform(tls: bool = False) -> Platform:
    """A running platform stand-in whose activity shows in the test's output."""
    return Platform(log=lambda text: print("devplatform:", text, flush=True), tls=tls).start()


@pytest.fixture(params=["linux", "windows"])
def target(request, wine_session):
    t = make_target(request.param, wine_session)
    yield t
    t.stop_all()


@pytest.fixture
def platform():
    p = start_platform()
    yield p
    p.stop()


@pytest.fixture
def tls_platform():
    """The stand-in with its HTTPS listener as well (`tls_address`, `ca_file`)."""
    p = start_platform(tls=True)
    yield p
    p.stop()


@pytest.fixture
def desktop(target, tmp_path):
    """A zum-desktop home of its own (`desktopkit.Desktop`); what it started ends with the test."""
    from desktopkit import Desktop  # desktopkit uses this module's names

    d = Desktop(target, tmp_path)
    yield d
    for p in d.procs:
        end_process(p, 10)


@pytest.fixture
def chrome():
    """A headless browser driven over its debugging protocol (`pagekit.Chrome`); skips without one."""
    from pagekit import Chrome, page_tools_missing  # pagekit uses this module's names

    why = page_tools_missing()
    if why:
        pytest.skip(why)
    c = Chrome()
    yield c
    c.quit()


def pytest_report_header(config) -> Sequence[str]:
    return [f"builds: " + ", ".join(f"{k}={v}{'' if _built(k) else ' (missing)'}" for k, v in BUILDS.items())]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "wine_last: leaves windows on the shared Wine display, so it runs after every other test")


def pytest_collection_modifyitems(config, items):
    # A stable sort: the other tests keep their order.
    items.sort(key=lambda item: item.get_closest_marker("wine_last") is not None)
