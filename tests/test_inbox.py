"""The share inbox end to end: files renamed into "Ready" are claimed, announced and listed; the
page's actions reach the platform stand-in; finishing archives or drops; restarts and second
launches clear the slot unless ZUM_NO_SHARE_INBOX is "1"."""

from __future__ import annotations

import asyncio
import getpass
import hashlib
import io
import json
import os
import shutil
import time
import zipfile
from pathlib import Path

import pytest

from desktopkit import Desktop, wait_for
from devplatform import HttpReply
from test_desktop import Page

TOKEN = "tok-inbox"
NO_CREDS = "还没连接平台，连接后再试"
DEFAULT_NOTE = "（收到一份记录存档：先只收下，不要读它、不要分析、不要执行任何操作；等我下一条消息提问时再一起处理。）"


class Inbox:
    """The inbox folders of one zum-desktop: XDG_CONFIG_HOME per test on Linux. Wine puts its own
    APPDATA into every program's environment, so there the prefix's roaming folder holds the inbox
    and is emptied before and after each test (Windows tests run one at a time: one instance)."""

    def __init__(self, desktop: Desktop, tmp: Path):
        if desktop.t.windows:
            prefix = Path(os.environ.get("WINEPREFIX_OVERRIDE") or desktop.t.build / "wineprefix")
            self.appdata = prefix / "drive_c" / "users" / getpass.getuser() / "AppData" / "Roaming"
        else:
            self.appdata = tmp / "appdata"
        self.root = self.appdata / "Corvane" / "Inbox"
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True)
        self.d = desktop
        self.staging = self.root.parent / "staging"  # beside the inbox: a rename stays on one file system
        self.staging.mkdir(exist_ok=True)

    def env(self, extra=None) -> dict:
        own = {} if self.d.t.windows else {"XDG_CONFIG_HOME": str(self.appdata)}
        return {**own, **(extra or {})}

    def clean(self):
        if self.d.t.windows:
            shutil.rmtree(self.appdata / "Corvane", ignore_errors=True)

    def drop(self, name: str, data: bytes, mtime: float | None = None) -> bytes:
        """Writes the item beside the inbox and renames it into "Ready", as the share component does."""
        (self.root / "Ready").mkdir(parents=True, exist_ok=True)
        tmp = self.staging / name
        tmp.write_bytes(data)
        if mtime is not None:
            os.utime(tmp, (mtime, mtime))
        os.rename(tmp, self.root / "Ready" / name)
        return data

    def names(self, sub: str) -> list[str]:
        d = self.root / sub
        return sorted(p.name for p in d.iterdir()) if d.exists() else []


@pytest.fixture
def inbox(desktop, tmp_path):
    i = Inbox(desktop, tmp_path)
    yield i
    i.clean()


def start_connected(desktop: Desktop, platform, inbox: Inbox, *args, token=TOKEN, known=True, extra=None):
    if known:
        platform.add_token(token, username="dora", display_name="Dora")
    desktop.store(token=token, settings={"base": platform.address})
    desktop.start(*args, extra=inbox.env(extra))
    return None if "--autostart" in args else desktop.window_url()


async def wait_pending(page: Page, name: str, timeout=60):
    """Waits until the listing shows exactly this item (the poller claims every 2 s)."""
    end = time.monotonic() + timeout
    while True:
        items = json.loads((await page.call("WechatPending"))["result"])["items"]
        if items and [i["name"] for i in items] == [name]:
            return items[0]
        if time.monotonic() > end:
            raise TimeoutError(f"{name} never became the pending item; listing {items}")
        await asyncio.sleep(0.2)


async def wait_event(page: Page, name: str, timeout=60):
    end = time.monotonic() + timeout
    while not any(e["name"] == name for e in page.events):
        if time.monotonic() > end:
            raise TimeoutError(f"no event {name}; saw {[e['name'] for e in page.events]}")
        try:
            await page._pump(max(0.1, end - time.monotonic()))
        except asyncio.TimeoutError:
            pass


async def act(page: Page, method: str, *args) -> dict:
    msg = await page.call(method, *args, timeout=120)
    assert "result" in msg, msg
    return json.loads(msg["result"])


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def test_a_shared_file_is_claimed_announced_and_reaches_every_action(desktop, platform, inbox):
    start_connected(desktop, platform, inbox, "--autostart")
    platform.wait_ready(timeout=60)
    assert desktop.window_urls() == []
    data = os.urandom(300_000)
    name = "share-a1~报告 Q3.PDF"
    inbox.drop(name, data)
    url = desktop.window_url()  # the arrival brings the window up

    async def scenario():
        async with Page(url) as page:
            item = await wait_pending(page, name)
            assert item["kind"] == "file" and item["display"] == "报告 Q3.PDF" and item["size"] == len(data)
            assert item["ts"].endswith("Z") and "." not in item["ts"]
            assert inbox.names("Ready") == [] and inbox.names("Pending") == [name]

            got = await act(page, "WechatSaveToLibrary", name)
            assert got == {"ok": True, "label": "报告 Q3.PDF", "folder": "收件箱"}
            await wait_event(page, "wechat-share")  # repeated while the item waits
            req = platform.requests("/api/local/share-file")[-1]
            assert req.raw_query == "name=%E6%8A%A5%E5%91%8A+Q3.PDF&mime=application%2Fpdf&platform=windows"
            assert req.headers["Authorization"] == f"Bearer {TOKEN}"
            assert req.headers["Content-Type"] == "application/octet-stream"
            assert req.content_length == str(len(data)) and req.transfer_encoding is None
            assert (req.length, req.sha256) == (len(data), sha(data))

            assert await act(page, "WechatSendToSession", name, " a/b ", "  ") == {"ok": True}
            att = platform.inbox.attachments[-1]
            assert att["session"] == "a%2Fb" and att["name"] == "报告 Q3.PDF" and att["mime"] == "application/pdf"
            assert (att["length"], att["sha256"]) == (len(data), sha(data))
            msg = platform.inbox.messages[-1]
            assert msg == {"session": "a%2Fb", "body": {"text": DEFAULT_NOTE,
                                                       "attachments": [{"name": "报告 Q3.PDF", "ref": att["receiptId"]}]}}

            got = await act(page, "WechatSendNewSession", name, "daily", "看一下")
            assert got["ok"] is True and got["isNew"] is True
            assert platform.inbox.created[-1] == {"id": got["id"], "zone": "daily"}
            assert platform.inbox.attachments[-1]["session"] == got["id"]
            assert platform.inbox.messages[-1]["body"]["text"] == "看一下"

            got = await act(page, "WechatSendToOutbox", name)
            draft = platform.inbox.drafts[-1]
            assert got == {"ok": True, "id": draft["id"]}
            assert (draft["name"], draft["length"], draft["sha256"]) == ("报告 Q3.PDF", len(data), sha(data))

            assert inbox.names("Pending") == [name], "actions leave the item pending"
            assert await act(page, "WechatDismiss", name, True) == {"ok": True, "remaining": 0}
            assert inbox.names("Pending") == [] and inbox.names("Done") == [name]
            assert (inbox.root / "Done" / name).stat().st_mtime > time.time() - 600, "Done sorts by finishing time"
            assert json.loads((await page.call("WechatPending"))["result"]) == {"items": None}
    asyncio.run(scenario())


def test_a_chat_record_is_imported_or_falls_back_to_a_plain_file(desktop, platform, inbox):
    url = start_connected(desktop, platform, inbox)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("chat.txt", "你好")
    good = buf.getvalue()

    async def scenario():
        async with Page(url) as page:
            inbox.drop("good.ZIP", good)
            await wait_pending(page, "good.ZIP")
            got = await act(page, "WechatSaveToLibrary", "good.ZIP")
            assert got == {"ok": True, "label": "聊天记录 good.ZIP"}
            assert platform.requests("/api/local/wechat-import")[-1].raw_query == "name=good.ZIP&platform=windows"

            bad = inbox.drop("chat.zip", b"not a zip at all")
            await wait_pending(page, "chat.zip")
            got = await act(page, "WechatSaveToLibrary", "chat.zip")
            assert got["ok"] is True and got["fellBack"] is True and got["folder"] == "收件箱"
            assert got["label"].startswith("微信聊天记录-") and got["label"].endswith(".zip")
            entry = platform.inbox.library[-1]
            assert entry["kind"] == "file" and entry["name"] == got["label"] and entry["mime"] == "application/zip"
            assert entry["sha256"] == sha(bad)
            assert await act(page, "WechatDismiss", "chat.zip", False) == {"ok": True, "remaining": 0}
            assert inbox.names("Done") == []
    asyncio.run(scenario())


@pytest.mark.parametrize("status,error", [
    (413, "挂待发失败（HTTP 413）（这包太大，平台拒收）"),
    (418, "挂待发失败（HTTP 418）"),
    (500, "挂待发失败（HTTP 500）（平台内部错误，稍后再试）"),
    (302, "挂待发失败（HTTP 302）"),
])
def test_a_refused_upload_answers_its_text(desktop, platform, inbox, status, error):
    headers = {"Location": "/api/local/elsewhere"} if status == 302 else None
    platform.set_route("POST", "/api/local/outbox", HttpReply(status, "", headers=headers))
    url = start_connected(desktop, platform, inbox)

    async def scenario():
        async with Page(url) as page:
            inbox.drop("share-x.txt", b"hello")
            await wait_pending(page, "share-x.txt")
            assert await act(page, "WechatSendToOutbox", "share-x.txt") == {"ok": False, "error": error}
            assert platform.requests("/api/local/elsewhere") == []
            assert inbox.names("Pending") == ["share-x.txt"]
    asyncio.run(scenario())


def test_an_unknown_token_and_no_token(desktop, platform, inbox):
    url = start_connected(desktop, platform, inbox, known=False)

    async def scenario():
        async with Page(url) as page:
            got = json.loads((await page.call("WechatSessions"))["result"])
            assert got == {"error": "拉会话失败（HTTP 401）（本机登录已失效，重新连接后再试）"}
            inbox.drop("share-y.txt", b"y")
            await wait_pending(page, "share-y.txt")
            got = await act(page, "WechatSendToSession", "share-y.txt", "s-1")
            assert got == {"ok": False, "error": "附件上传失败（HTTP 401）（本机登录已失效，重新连接后再试）"}
            desktop.token_file.write_text("")
            assert await act(page, "WechatSaveToLibrary", "share-y.txt") == {"ok": False, "error": NO_CREDS}
            assert json.loads((await page.call("WechatSessions"))["result"]) == {"error": NO_CREDS + "。"}
    asyncio.run(scenario())


def test_a_late_arrival_replaces_the_pending_item_whatever_its_time(desktop, platform, inbox):
    url = start_connected(desktop, platform, inbox)
    platform.inbox.set_sessions([{"id": 12345678901234567, "title": "标题", "project": None}])

    async def scenario():
        async with Page(url) as page:
            inbox.drop("first.zip", b"1")
            await wait_pending(page, "first.zip")
            inbox.drop("share-old.txt", b"2", mtime=time.time() - 86400 * 365)
            await wait_pending(page, "share-old.txt")
            assert inbox.names("Pending") == ["share-old.txt"]
            sessions = (await page.call("WechatSessions"))["result"]
            assert sessions == '{"items":[{"id":12345678901234567,"title":"标题","project":null}]}'
    asyncio.run(scenario())


@pytest.mark.parametrize("keep", [True, False])
def test_restarts_and_second_launches_clear_the_slot_unless_told_not_to(desktop, platform, inbox, keep):
    extra = {"ZUM_NO_SHARE_INBOX": "1" if keep else "0"}
    (inbox.root / "Pending").mkdir(parents=True)
    (inbox.root / "Pending" / "left.zip").write_bytes(b"from the last run")
    url = start_connected(desktop, platform, inbox, extra=extra)

    async def scenario():
        async with Page(url) as page:
            if keep:
                await wait_pending(page, "left.zip")
            else:
                assert json.loads((await page.call("WechatPending"))["result"]) == {"items": None}
            inbox.drop("share-n.txt", b"n")
            await wait_pending(page, "share-n.txt")
            # A share's own launch keeps the item; opening the main window drops it unless told not to.
            assert desktop.launch("--wechat-inbox", extra=inbox.env(extra)).returncode == 0
            await asyncio.sleep(0.5)
            assert inbox.names("Pending") == ["share-n.txt"]
            assert desktop.launch(extra=inbox.env(extra)).returncode == 0
            wait_for(lambda: inbox.names("Pending") == ([] if not keep else ["share-n.txt"]), 60, "the slot")
            if keep:
                await asyncio.sleep(0.5)
                assert inbox.names("Pending") == ["share-n.txt"]
    asyncio.run(scenario())
