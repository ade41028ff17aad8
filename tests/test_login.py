"""The login page opened from the window: what the user typed is probed over HTTPS at the
platform stand-in, the host is remembered, and the browser is asked to open the login page."""

from __future__ import annotations

import asyncio
import contextlib
import json
import re
import subprocess

from conftest import WINE_RUN
from desktopkit import wait_for
from devplatform import HttpReply
from test_desktop import Page

BAD_HOST = "域名格式不对——平台主域名和你的个人子域名都可以，例如 example.com 或 alice.example.com"
UNREACHABLE = "这个域名打不开 Corvane 平台页面，请检查一下（平台主域名或你的个人子域名）"


def opened_addresses(desktop) -> list[str]:
    """Addresses the fake browser was asked to open as a page (not as the app window)."""
    if not desktop.browser_log.exists():
        return []
    return [line for line in desktop.browser_log.read_text().splitlines()
            if not any(arg.startswith("--app=") for arg in line.split())]


HTTPS_OPEN = r"HKCR\https\shell\open\command"


def reg(target, *args) -> subprocess.CompletedProcess:
    return subprocess.run([str(WINE_RUN), "reg", *args], env=target.env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


@contextlib.contextmanager
def trusted_with_browser(desktop, tls_platform):
    """Makes the stand-in's certificate trusted and the fake browser the handler of https
    addresses; yields the environment that zum-desktop needs for both. Under Wine the prefix is
    shared: the certificate and the handler are put back as they were."""
    t = desktop.t
    if not t.windows:
        (desktop.bindir / "xdg-open").symlink_to(t.program("fakebrowser"))
        yield {"SSL_CERT_FILE": tls_platform.ca_file}
        return
    old = reg(t, "query", HTTPS_OPEN, "/ve")
    m = re.search(r"REG_\w+\s+(.*)", old.stdout.decode(errors="replace")) if old.returncode == 0 else None
    ca = t.path(tls_platform.ca_file)
    added = t.run("certtrust", "add", ca)
    assert added.returncode == 0, added.stderr
    try:
        command = f'"{t.path(t.program("fakebrowser"))}" "%1"'
        assert reg(t, "add", HTTPS_OPEN, "/ve", "/d", command, "/f").returncode == 0
        yield {}
    finally:
        if m:
            reg(t, "add", HTTPS_OPEN, "/ve", "/d", m.group(1).strip(), "/f")
        else:
            reg(t, "delete", HTTPS_OPEN, "/ve", "/f")
        t.run("certtrust", "remove", ca)


def test_open_login_probes_the_host_and_opens_its_login_page(desktop, tls_platform):
    with trusted_with_browser(desktop, tls_platform) as extra:
        opened_login(desktop, tls_platform, extra)


def opened_login(desktop, tls_platform, extra):
    desktop.start(extra=extra)
    host = tls_platform.tls_address
    login = f"https://{host}/local/app-login?from=app"

    async def scenario():
        async with Page(desktop.window_url()) as page:
            assert (await page.call("LastHost"))["result"] == ""
            assert (await page.call("OpenLogin", "my_host.example.com"))["result"] == BAD_HOST
            # The plain listener does not speak TLS: the probe fails as a transport error.
            assert (await page.call("OpenLogin", tls_platform.address))["result"] == UNREACHABLE
            assert (await page.call("OpenLogin", f" https://{host}/local/x?y=1 "))["result"] == ""
            assert (await page.call("LastHost"))["result"] == host
            tls_platform.set_route("GET", "/local/app-login", HttpReply(404, "no"))
            assert (await page.call("OpenLogin", host))["result"] == UNREACHABLE
            assert (await page.call("LastHost"))["result"] == host
    asyncio.run(scenario())

    assert wait_for(lambda: opened_addresses(desktop), 60, "the browser asked for the login page") == [login]
    assert json.loads(desktop.settings_file.read_text())["last_host"] == host
    probes = tls_platform.requests("/local/app-login", method="GET")
    assert len(probes) == 2 and all(p.raw_query == "" for p in probes)
