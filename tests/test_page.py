"""The embedded page in Chromium against the real zum-desktop's bridge and the platform stand-in:
every view and its texts, the feed, login, the share inbox's item and actions, the version
labels, the page outside the window, and text from outside shown literally under the page's
content policy. Native build only; the page's timers run on Playwright's clock."""

from __future__ import annotations

import base64
import hashlib
import html
import json
import os
import re
import time
import urllib.request
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest

from conftest import make_target
from desktopkit import Desktop, wait_for
from devplatform import HttpReply, Silence, Welcome
from pagekit import CLOCK, INJECT, PAGE_HTML, TIMEZONE
from test_inbox import TOKEN, Inbox

SHARE_BUTTONS = ["s-save", "s-send", "s-done", "s-outbox"]
D_MSG = "从网页工作台「设备管理」发起「唤起 App 并连接」，\n或在下方填写平台域名直接登录。"
FEED_EMPTY = "还没有记录——平台操作本机后逐条显示在这里。"
FEED_FAILED = "流水拉取失败（不影响连接）"


@pytest.fixture
def target(wine_session):
    """The page tests drive the native build only."""
    t = make_target("linux", wine_session)
    yield t
    t.stop_all()


@pytest.fixture
def inbox(desktop, tmp_path):
    i = Inbox(desktop, tmp_path)
    yield i
    i.clean()


def open_window(desktop: Desktop, chrome, *args, extra=None, failable=False):
    desktop.start(*args, extra=extra)
    return chrome.open(desktop.window_url(), failable=failable)


def program_version(chrome) -> str:
    return chrome.eval("window.zum.App.GetState().then(s => s.version)")


def connected(desktop, platform, chrome, inbox=None, failable=False, **account):
    platform.add_token(TOKEN, **account)
    desktop.store(token=TOKEN, settings={"base": platform.address})
    open_window(desktop, chrome, extra=inbox.env() if inbox else None, failable=failable)
    chrome.wait_view("v-connected")


def audit_count(platform) -> int:
    return len(platform.requests("/api/local/device/audit"))


# --- the page itself ---------------------------------------------------------------------------

def test_the_inline_script_is_the_one_the_policy_allows():
    html = PAGE_HTML.read_text(encoding="utf-8")
    scripts = re.findall(r"<script>(.*?)</script>", html, re.S)
    assert len(scripts) == 1, "one inline script"
    digest = base64.b64encode(hashlib.sha256(scripts[0].encode()).digest()).decode()
    policy = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', html).group(1)
    assert f"script-src 'self' 'sha256-{digest}'" in policy, f"the policy must allow sha256-{digest}"
    for directive in ("default-src 'none'", "style-src 'unsafe-inline'", "img-src data:", "connect-src 'self'",
                      "base-uri 'none'", "form-action 'none'"):
        assert directive in policy


VIEW_TEXTS = {
    "v-disconnected": ["未连接", "未选择平台", D_MSG, "登 录", "重试上次连接", "Corvane 本机连接"],
    "v-confirm": ["连接请求", "正在请求连接到你的电脑：", "运行命令", "读写文件", "转发端口", "操作浏览器",
                  "读写剪贴板", "屏幕截图", "连接后，该平台对本机的每一次操作都会记录在活动流水中，随时可一键断开。",
                  "记住此平台，下次直接连接", "信任并连接", "取 消"],
    "v-connecting": ["连接中…", "正在连接平台并建立加密隧道。"],
    "v-connected": ["已连接", "断开连接", "活动流水"],
    "v-kicked": ["连接已断开", "网页端已断开本机，不会自动重连。需要时点下方按钮重新连接。", "重新连接", "Corvane 本机连接"],
    "v-error": ["出错了", "返 回"],
    "v-share": ["选一个去处：存进资料库随时可查；或发到某条对话，让那场对话里的 AI 直接接手。两样都要也行。",
                "保存到资料库", "发送到对话", "挂到网页待发（AI 等人问才看）", "完 成",
                "都没动过就点「完成」＝这份不要了（不保存、不入库）", "没明确保存或发送的内容不会入库"],
    "v-sharesend": ["发送到对话", "新事就开新对话：", "＋ 新建对话（日常）", "＋ 新建对话（个人）", "会话加载中…",
                    "发 送", "返 回", "附言留空＝AI 只收下记录不动手；写了附言＝按你说的办"],
}
PLACEHOLDERS = {"ss-q": "搜索会话…", "ss-note": "随附一句话（可不填）"}
FOOTERS = {"v-disconnected": True, "v-confirm": False, "v-connecting": False, "v-connected": True,
           "v-kicked": True, "v-error": False, "v-share": True, "v-sharesend": True}


def test_every_view_carries_its_texts_brand_and_footer(chrome):
    chrome.open(PAGE_HTML.as_uri())
    for view, texts in VIEW_TEXTS.items():
        content = chrome.eval(f'document.getElementById("{view}").innerText')
        for text in texts:
            assert text in content, f"{view} lacks {text!r}"
        brand = chrome.eval(f'(() => {{ const i = document.querySelector("#{view} .brand");'
                            f' return [i === i.parentElement.firstElementChild, i.naturalWidth, getComputedStyle(i).width]; }})()')
        assert brand == [True, 40, "20px"], f"{view} starts with the 40 px brand image at 20 px"
        has_ver = chrome.eval(f'!!document.querySelector("#{view} .foot .ver[title=\'检查更新\']")')
        assert has_ver == FOOTERS[view], f"{view}'s footer"
    for id_, text in PLACEHOLDERS.items():
        assert chrome.eval(f'document.getElementById("{id_}").placeholder') == text
    assert chrome.eval('document.getElementById("d-host").placeholder').startswith("平台域名")
    assert chrome.eval("document.title") == "Corvane 本机连接"
    assert chrome.eval("document.documentElement.lang") == "zh-CN"


def test_the_page_carries_the_app_icon(chrome):
    chrome.open(PAGE_HTML.as_uri())
    href = chrome.eval('document.querySelector("link[rel=icon]").href')
    assert href.startswith("data:image/png;base64,")
    assert base64.b64decode(href.split(",", 1)[1]) == (PAGE_HTML.parent / "logo.png").read_bytes()


@pytest.mark.parametrize("brand, title", [
    ({"ZUM_BRAND_NAME": "", "BRAND_NAME": ""}, "Corvane 本机连接"),
    ({"ZUM_BRAND_NAME": "", "BRAND_NAME": "Acme"}, "Acme 本机连接"),
    ({"ZUM_BRAND_NAME": INJECT + " & 'x'", "BRAND_NAME": "Acme"}, INJECT + " & 'x'"),
], ids=["default", "brand name", "markup"])
def test_the_window_title_is_the_brand_title_from_the_first_paint(desktop, platform, chrome, brand, title):
    desktop.start(extra=brand)
    url = desktop.window_url()
    # In the page as served, before any script runs.
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(url.split("#")[0], timeout=30) as r:
        served = re.search(r"<title>(.*?)</title>", r.read().decode()).group(1)
    assert "<" not in served and html.unescape(served) == title
    chrome.open(url)
    chrome.wait_view("v-disconnected")
    assert chrome.eval("document.title") == title
    assert "Corvane 本机连接" in chrome.text("v-disconnected"), "the footer keeps the product's name"
    chrome.clean()


def test_the_window_keeps_its_size_limits(desktop, platform, chrome):
    open_window(desktop, chrome)
    # Headless Chromium has no window to resize: the page's answer to a resize is recorded instead.
    chrome.eval("window.__asked = []; window.resizeTo = (w, h) => window.__asked.push([w, h]); 0")
    for size, asked in [((300, 400), [[380, 560]]), ((900, 700), [[480, 700]]), ((420, 600), [])]:
        chrome.eval(f"window.__asked = []; window.outerWidth = {size[0]}; window.outerHeight = {size[1]};"
                    " window.dispatchEvent(new Event('resize')); 0")
        assert chrome.eval("window.__asked") == asked, f"a window at {size}"


@pytest.mark.parametrize("how", ["file", "bridge without the secret"])
def test_outside_the_window_a_sample_state_is_shown_and_nothing_is_called(desktop, platform, chrome, how):
    if how == "file":
        url = PAGE_HTML.as_uri()
    else:
        desktop.start()
        url = desktop.window_url().split("#")[0]
    chrome.open(url)
    assert chrome.view() == "v-connected"
    assert len(chrome.rows("k-feed")) == 2 and chrome.text("k-base")
    before = chrome.versions()
    chrome.click("v-connected .ver")
    chrome.run_for(5000)
    assert chrome.versions() == before, "a version label outside the window does nothing"
    chrome.clean()


# --- the connection views -------------------------------------------------------------------------

def test_the_disconnected_view_shows_the_host_the_last_host_and_the_version(desktop, platform, chrome):
    desktop.store(settings={"base": "", "last_host": INJECT})
    open_window(desktop, chrome)
    chrome.wait_view("v-disconnected")
    assert chrome.text("d-base") == "未选择平台" and chrome.text("d-msg") == D_MSG
    chrome.wait(f'document.getElementById("d-host").value === {json.dumps(INJECT)}', "the last host in d-host")
    assert set(chrome.versions()) == {"v" + program_version(chrome).removeprefix("v")}
    chrome.clean()


@pytest.mark.parametrize("message,shown", [(INJECT, INJECT), ("", "已被断开")])
def test_a_kick_shows_the_platforms_message_and_stops_the_feed(desktop, platform, chrome, message, shown):
    connected(desktop, platform, chrome)
    wait_for(lambda: audit_count(platform) >= 1, 60, "the first feed request")
    platform.kick(message)
    chrome.wait_view("v-kicked")
    assert chrome.text("x-msg") == shown and chrome.text("x-base") == platform.address
    seen = audit_count(platform)
    chrome.run_for(35_000)
    time.sleep(0.5)
    assert audit_count(platform) == seen, "the feed timer stopped with the connected view"
    chrome.clean()


def test_the_connected_view_shows_the_account_device_and_feed_rows(desktop, platform, chrome):
    code = platform.add_code(username="dora", display_name=INJECT, device={"name": INJECT, "nickname": ""})
    platform.set_audit({"items": [{"ts": "2026-01-01T01:02:03Z", "op": INJECT, "summary": INJECT},
                                  {"op": "exec", "summary": "无时间"}, {"ts": "not a date", "op": "fs"}]})
    desktop.store(settings={"base": platform.address, "trusted": [platform.address]})
    open_window(desktop, chrome, platform.deep_link(code))
    chrome.wait_view("v-connected")
    state = chrome.eval("window.zum.App.GetState()")
    assert chrome.text("k-user") == "当前账号：" + state["account_label"] and INJECT in state["account_label"]
    assert chrome.text("k-base") == platform.address
    assert chrome.text("k-dev") == state["device_name"] + " · " + state["os"]
    chrome.wait(f'document.getElementById("k-feed").children.length === 3', "three feed rows")
    assert chrome.rows("k-feed") == [f"09:02 {INJECT} {INJECT}", " exec 无时间", " fs "]
    assert chrome.eval('document.querySelector("#k-feed b").textContent') == INJECT
    chrome.clean()


def test_the_feed_reloads_every_ten_seconds_empty_or_failed(desktop, platform, chrome):
    platform.set_audit({"items": []})
    connected(desktop, platform, chrome)
    chrome.wait(f'document.getElementById("k-feed").textContent === {json.dumps(FEED_EMPTY)}', "the empty feed row")
    # A reply that is not JSON leaves the list as it is.
    for body, status, rows in [(None, 500, [FEED_FAILED]), ("not json", 200, [FEED_FAILED]),
                               ({"items": [{"op": "port", "summary": "s"}]}, 200, [" port s"])]:
        platform.set_audit(body, status)
        seen = audit_count(platform)
        chrome.run_for(10_000)
        wait_for(lambda: audit_count(platform) > seen, 60, "the next feed request")
        chrome.wait(f'JSON.stringify(Array.from(document.getElementById("k-feed").children).map(e => e.textContent))'
                    f' === {json.dumps(json.dumps(rows, ensure_ascii=False, separators=(",", ":")))}', f"feed rows {rows}")


def test_connecting_shows_the_host(desktop, platform, chrome):
    platform.on_hello(Silence())
    desktop.store(token="tok-x", settings={"base": platform.address})
    open_window(desktop, chrome)
    chrome.wait_view("v-connecting")
    assert chrome.text("g-base") == platform.address


def test_a_deep_link_asks_first_and_the_check_box_is_cleared(desktop, platform, chrome):
    code = platform.add_code(username="alice", display_name="Alice", device={"name": "PC-9", "nickname": ""})
    open_window(desktop, chrome, platform.deep_link(code))
    chrome.wait_view("v-confirm")
    assert chrome.text("c-base") == platform.address
    assert chrome.text("c-dev").endswith(" · Windows")
    assert chrome.eval('document.getElementById("c-remember").checked') is False
    chrome.click("c-trust")
    chrome.wait_view("v-connected")


def test_error_shows_the_token_error_literally_and_back_goes_to_disconnected(desktop, platform, chrome):
    platform.set_token_reply(400, {"error": INJECT})
    desktop.store(settings={"base": platform.address, "trusted": [platform.address]})
    open_window(desktop, chrome, platform.deep_link("any-code"))
    chrome.wait_view("v-error")
    assert chrome.text("e-msg") == INJECT and chrome.text("e-base") == platform.address
    chrome.clean()
    chrome.click("e-back")
    chrome.wait_view("v-disconnected")
    assert chrome.text("d-base") == platform.address
    assert chrome.eval("window.zum.App.GetState().then(s => s.status)") == "error", "only the page went back"


# --- login ----------------------------------------------------------------------------------------

BROWSER_FAILED = "浏览器没能自动打开（可能被系统拦截）。请手动打开这个链接："
BAD_HOST = "域名格式不对——平台主域名和你的个人子域名都可以，例如 example.com 或 alice.example.com"


@pytest.mark.parametrize("case", ["opened", "browser failed", "bad host", "call failed"])
def test_login_shows_what_the_program_answered(desktop, tls_platform, chrome, case):
    extra = {"SSL_CERT_FILE": tls_platform.ca_file}
    if case == "opened":
        (desktop.bindir / "xdg-open").symlink_to(desktop.t.program("fakebrowser"))
    elif case == "browser failed":
        extra["PATH"] = str(desktop.bindir)  # no xdg-open
    open_window(desktop, chrome, extra=extra, failable=True)
    chrome.wait_view("v-disconnected")
    host = "my_host.example.com" if case == "bad host" else tls_platform.tls_address
    if case == "call failed":
        chrome.fail("OpenLogin", "connection lost")
    chrome.fill("d-host", host)
    chrome.press("d-host", "Enter") if case == "opened" else chrome.click("d-login")
    chrome.wait('!document.getElementById("d-login").disabled && '
                f'document.getElementById("d-msg").textContent !== {json.dumps(D_MSG)}', "the login answer")
    msg = chrome.text("d-msg")
    if case == "opened":
        assert msg == "已在浏览器打开平台页面——登录后点「唤起 App 并连接」即可回到这里"
    elif case == "browser failed":
        login = f"https://{host}/local/app-login?from=app"
        assert msg == BROWSER_FAILED + login and chrome.value("d-host") == login
    elif case == "bad host":
        assert msg == BAD_HOST and chrome.value("d-host") == host
    else:
        assert msg == "connection lost"


# --- the share inbox ---------------------------------------------------------------------------------

def shanghai(ts: str) -> str:
    d = datetime.fromisoformat(ts.replace("Z", "+00:00")).astimezone(ZoneInfo(TIMEZONE))
    return f"{d.month}月{d.day}日 {d.hour:02d}:{d.minute:02d}"


def pending(chrome) -> dict:
    return json.loads(chrome.eval("window.zum.App.WechatPending()"))["items"][-1]


def share_shown(desktop, platform, chrome, inbox, name="share-a~报告.pdf", data=b"x" * 2048, failable=False):
    connected(desktop, platform, chrome, inbox, failable=failable)
    inbox.drop(name, data)
    chrome.wait_view("v-share")
    return pending(chrome)


@pytest.mark.parametrize("name,size,shown,tag,count,foot,meta", [
    ("share-a~报告.pdf", 1023, "报告.pdf", "收到分享文件", "收到 1 个文件", "没明确保存或发送的文件不会入库", "1023 B · {} 分享"),
    ("share-b~表.xlsx", 2048, "表.xlsx", "收到分享文件", "收到 1 个文件", "没明确保存或发送的文件不会入库", "2 KB · {} 分享"),
    ("chat.zip", 1_572_864, "微信聊天记录", "收到微信聊天记录", "收到 1 份微信聊天记录",
     "没明确保存或发送的聊天记录不会入库", "1.5 MB · {} 转发"),
    (f"share-c~{INJECT}.txt", 1024, f"{INJECT}.txt", "收到分享文件", "收到 1 个文件", "没明确保存或发送的文件不会入库",
     "1 KB · {} 分享"),
])
def test_an_arriving_item_fills_the_share_view(desktop, platform, chrome, inbox, name, size, shown, tag, count, foot, meta):
    item = share_shown(desktop, platform, chrome, inbox, name, os.urandom(size))
    chrome.wait_text("s-name", shown)
    got = {i: chrome.text(i) for i in ("s-tag", "s-count", "s-meta", "s-foot", "s-msg")}
    assert got == {"s-tag": tag, "s-count": count, "s-meta": meta.format(shanghai(item["ts"])), "s-foot": foot, "s-msg": ""}
    assert chrome.disabled(*SHARE_BUTTONS) == [False] * 4
    assert set(chrome.versions()) == {"v" + program_version(chrome).removeprefix("v")}
    chrome.clean()


def choose_first(chrome):
    chrome.click("s-send")
    chrome.wait('document.querySelector("#ss-list > div[data-id]")', "the conversation list")
    chrome.call("page.click", "#ss-list > div[data-id]")
    chrome.fill("ss-note", "看一下")


def act(chrome, steps):
    for step in steps:
        if step == "choose":
            choose_first(chrome)
        else:
            chrome.click(step)


SAVE, OUTBOX, SEND, NEW = ["s-save"], ["s-outbox"], ["choose", "ss-send"], ["s-send", "ss-new-daily"]
NOT_SAVED = [False, False, False, False]


# (case, what the stand-in answers or which call fails, steps, view, message element, text, disabled after)
ACTIONS = [
    ("save", None, None, SAVE, "v-share", "s-msg", "✓ 已存到资料库：报告.pdf——也可以再发到对话，或点「完成」",
     [True, False, False, False]),
    ("save refused", ("POST", "/api/local/share-file", HttpReply(200, {"ok": False, "detail": INJECT})), None, SAVE,
     "v-share", "s-msg", INJECT, NOT_SAVED),
    ("save label", ("POST", "/api/local/share-file", HttpReply(200, {"ok": True, "name": INJECT, "folder": INJECT})),
     None, SAVE, "v-share", "s-msg", f"✓ 已存到资料库：{INJECT}——也可以再发到对话，或点「完成」", [True, False, False, False]),
    ("save call failed", None, "WechatSaveToLibrary", SAVE, "v-share", "s-msg", "保存失败，稍后再试", NOT_SAVED),
    ("outbox", None, None, OUTBOX, "v-share", "s-msg", "✓ 已挂到网页待发——到网页端对话页的「待发」卡片里写问题并发送",
     [False, False, False, True]),
    ("outbox refused", ("POST", "/api/local/outbox", HttpReply(413, "")), None, OUTBOX, "v-share", "s-msg",
     "挂待发失败（HTTP 413）（这包太大，平台拒收）", NOT_SAVED),
    ("outbox call failed", None, "WechatSendToOutbox", OUTBOX, "v-share", "s-msg",
     "挂待发失败（界面异常），可换「保存到资料库」兜底", NOT_SAVED),
    ("send", None, None, SEND, "v-share", "s-msg", "✓ 已发送到「默认对话」——可再发其他对话，或点「完成」收下", NOT_SAVED),
    ("send refused", ("POST", "/api/local/sessions/{id}/attachments", HttpReply(418, "")), None, SEND, "v-sharesend",
     "ss-msg", "附件上传失败（HTTP 418）", NOT_SAVED),
    ("send call failed", None, "WechatSendToSession", SEND, "v-sharesend", "ss-msg", "发送失败，可换「保存到资料库」兜底",
     NOT_SAVED),
    ("new", None, None, NEW, "v-share", "s-msg", "✓ 已发到新建对话——可再发其他对话，或点「完成」收下", NOT_SAVED),
    ("new refused", ("POST", "/api/local/sessions", HttpReply(500, "")), None, NEW, "v-sharesend", "ss-msg",
     "新建对话失败（HTTP 500）（平台内部错误，稍后再试）", NOT_SAVED),
    ("new call failed", None, "WechatSendNewSession", NEW, "v-sharesend", "ss-msg",
     "新建失败（界面异常），可换「保存到资料库」兜底", NOT_SAVED),
]


@pytest.mark.parametrize("case,route,failing,steps,view,where,text,disabled", ACTIONS, ids=[a[0] for a in ACTIONS])
def test_each_share_action_shows_its_text_and_enables_what_it_may(desktop, platform, chrome, inbox,
                                                                    case, route, failing, steps, view, where, text, disabled):
    if route:
        platform.set_route(*route)
    share_shown(desktop, platform, chrome, inbox, failable=True)
    if failing:
        chrome.fail(failing)
    act(chrome, steps)
    chrome.wait_text(where, text)
    chrome.wait_view(view)
    assert chrome.disabled(*SHARE_BUTTONS) == disabled
    if view == "v-sharesend":
        assert chrome.text("ss-send") == "发 送" and chrome.disabled("ss-new-daily", "ss-new-personal") == [False, False]
    chrome.clean()


def test_after_a_save_a_later_action_keeps_save_disabled_and_done_archives(desktop, platform, chrome, inbox):
    share_shown(desktop, platform, chrome, inbox)
    chrome.click("s-save")
    chrome.wait('document.getElementById("s-msg").textContent.startsWith("✓ 已存到资料库")', "the save")
    act(chrome, NEW)
    chrome.wait_text("s-msg", "✓ 已发到新建对话——可再发其他对话，或点「完成」收下")
    assert chrome.disabled(*SHARE_BUTTONS) == [True, False, False, False]
    chrome.click("s-done")
    wait_for(lambda: inbox.names("Done") == ["share-a~报告.pdf"], 60, "the item archived into Done")
    wait_for(lambda: chrome.watch()["closed"], 60, "the window hidden")


def test_done_without_an_action_drops_the_item_and_hides(desktop, platform, chrome, inbox):
    share_shown(desktop, platform, chrome, inbox)
    chrome.click("s-done")
    wait_for(lambda: chrome.watch()["closed"], 60, "the window hidden")
    assert inbox.names("Pending") == [] and inbox.names("Done") == []


def test_a_failed_dismiss_reloads_the_item(desktop, platform, chrome, inbox):
    share_shown(desktop, platform, chrome, inbox, failable=True)
    chrome.fail("WechatDismiss")
    chrome.click("s-done")
    chrome.wait(f'!document.getElementById("s-done").disabled', "s-done enabled again")
    assert chrome.view() == "v-share" and chrome.text("s-name") == "报告.pdf"
    assert inbox.names("Pending") == ["share-a~报告.pdf"]


def test_busy_holds_over_a_slow_upload_while_shares_arrive(desktop, platform, chrome, inbox):
    platform.set_delay("POST", "/api/local/share-file", 8)
    share_shown(desktop, platform, chrome, inbox)
    chrome.eval('window.__shares = 0; window.zum.on("wechat-share", () => window.__shares++)')
    chrome.click("s-save")
    assert chrome.text("s-msg") == "正在存入资料库…" and chrome.disabled(*SHARE_BUTTONS) == [True] * 4
    chrome.wait("window.__shares >= 2", "two wechat-share events during the upload")
    assert chrome.text("s-msg") == "正在存入资料库…" and chrome.disabled(*SHARE_BUTTONS) == [True] * 4
    assert chrome.view() == "v-share" and chrome.text("s-name") == "报告.pdf"
    chrome.wait('document.getElementById("s-msg").textContent.startsWith("✓ 已存到资料库")', "the save", timeout=120)
    assert chrome.disabled(*SHARE_BUTTONS) == [True, False, False, False]


def test_a_state_event_leaves_the_share_view_and_the_next_share_brings_it_back(desktop, platform, chrome, inbox):
    share_shown(desktop, platform, chrome, inbox)
    platform.kick("再见")
    chrome.wait_view("v-kicked")
    chrome.wait_view("v-share")  # the inbox repeats "wechat-share" while the item waits
    assert chrome.text("s-name") == "报告.pdf"


def test_the_conversation_list_filters_and_shows_text_literally(desktop, platform, chrome, inbox):
    platform.inbox.set_sessions([
        {"id": 12345678901234567, "title": "周报 Alpha", "project": "增长"},
        {"id": "s-2", "title": INJECT, "project": INJECT},
        {"id": "s-3", "title": "", "project": "alpha 项目"},
    ])
    share_shown(desktop, platform, chrome, inbox)
    chrome.click("s-send")
    chrome.wait('document.querySelectorAll("#ss-list > div[data-id]").length === 3', "three conversations")
    assert chrome.rows("ss-list") == ["周报 Alpha增长", INJECT + INJECT, "（无标题）alpha 项目"]
    assert chrome.disabled("ss-send") == [True]
    for query, rows in [("  ALPHA ", ["周报 Alpha增长", "（无标题）alpha 项目"]), ("增长", ["周报 Alpha增长"]),
                        ("没有这个", ["没有匹配的会话"]), ("&lt;", [INJECT + INJECT])]:
        chrome.fill("ss-q", query)
        assert chrome.rows("ss-list") == rows, query
    chrome.fill("ss-q", "")
    chrome.call("page.click", "#ss-list > div[data-id='s-2']")
    assert chrome.eval('document.querySelector("#ss-list .chosen").dataset.id') == "s-2"
    assert chrome.disabled("ss-send") == [False]
    chrome.click("ss-send")
    chrome.wait_text("s-msg", f"✓ 已发送到「{INJECT}」——可再发其他对话，或点「完成」收下")
    assert platform.inbox.attachments[-1]["session"] == "s-2"
    chrome.clean()


@pytest.mark.parametrize("reply,row", [
    (HttpReply(401, ""), "拉会话失败（HTTP 401）（本机登录已失效，重新连接后再试）"),
    (HttpReply(200, INJECT), None),  # the decoder's error, whatever it quotes, as text
])
def test_a_failed_conversation_list_is_the_only_row(desktop, platform, chrome, inbox, reply, row):
    platform.set_route("GET", "/api/local/sessions", reply)
    share_shown(desktop, platform, chrome, inbox)
    chrome.click("s-send")
    chrome.wait('document.getElementById("ss-list").textContent !== "会话加载中…"', "the list's answer")
    rows = chrome.rows("ss-list")
    assert len(rows) == 1 and (rows[0] == row if row else rows[0].startswith("响应读不懂："))
    chrome.click("ss-back")
    assert chrome.view() == "v-share"
    chrome.clean()


def test_a_decoder_error_of_a_new_conversation_is_shown_as_text(desktop, platform, chrome, inbox):
    platform.set_route("POST", "/api/local/sessions", HttpReply(200, INJECT))
    share_shown(desktop, platform, chrome, inbox)
    act(chrome, NEW)
    chrome.wait('document.getElementById("ss-msg").textContent.startsWith("新建对话响应读不懂：")', "the error")
    chrome.clean()


def test_a_failed_conversation_call_reads_as_an_unreadable_reply(desktop, platform, chrome, inbox):
    share_shown(desktop, platform, chrome, inbox, failable=True)
    chrome.fail("WechatSessions")
    chrome.click("s-send")
    chrome.wait('document.getElementById("ss-list").textContent === "响应读不懂"', "the error row")


# --- the version labels --------------------------------------------------------------------------

def manifest_route(platform, stable="", status=200):
    platform.set_route("GET", "/manifest.json", HttpReply(status, {"stable": stable}))


# (case, manifest status, stable ("{v}": the program's version), PerformUpdate never answers,
#  text while shown, restored after (ms)). These run natively, where PerformUpdate refuses after
# its version check; a long download is a PerformUpdate that does not answer.
UPDATES = [
    ("up to date", 200, "{v}", False, "已是最新 v{v}", 4000),
    ("check failed", 500, "", False, "升级清单 HTTP 500", 4000),
    ("update failed", 200, "999.0.0", False, "更新失败：这个系统上不能自动升级", None),
    ("slow download", 200, "999.0.0", True, "发现 v999.0.0，下载中…", 120_000),
]


@pytest.mark.parametrize("case,status,stable,hang,text,restored", UPDATES, ids=[u[0] for u in UPDATES])
def test_a_version_label_checks_for_updates_and_returns_to_the_version(desktop, platform, chrome,
                                                                      case, status, stable, hang, text, restored):
    desktop.store(settings={"base": platform.address})
    open_window(desktop, chrome, extra={"ZUM_DESKTOP_MANIFEST": platform.url + "/manifest.json"}, failable=hang)
    chrome.wait_view("v-disconnected")
    if hang:
        chrome.hang("PerformUpdate")
    v = program_version(chrome).removeprefix("v")
    manifest_route(platform, stable.format(v=v), status)
    chrome.click("v-disconnected .ver")
    chrome.wait(f'document.querySelector("#v-disconnected .ver").textContent === {json.dumps(text.format(v=v))}',
                f"the label to read {text}")
    if restored:
        chrome.click("v-disconnected .ver")  # busy until restored: nothing happens
        assert chrome.eval('document.querySelector("#v-disconnected .ver").textContent') == text.format(v=v)
        chrome.run_for(restored)
        chrome.wait(f'document.querySelector("#v-disconnected .ver").textContent === "v{v}"', "the version again")


def test_a_failed_check_shows_its_text_and_returns_to_the_version(desktop, platform, chrome):
    open_window(desktop, chrome, failable=True)
    chrome.wait_view("v-disconnected")
    v = program_version(chrome).removeprefix("v")
    chrome.fail("CheckUpdate", INJECT)
    label = 'document.querySelector("#v-disconnected .ver").textContent'
    chrome.click("v-disconnected .ver")
    chrome.wait(f"{label} === {json.dumps(INJECT)}", "the failure text on the label")
    chrome.run_for(3900)
    assert chrome.eval(label) == INJECT
    chrome.run_for(200)
    chrome.wait(f'{label} === "v{v}"', "the version again")
    chrome.clean()


NOT_LOGGED_IN = "未登录——请从网页工作台发起「唤起 App 并连接」，或在上方填写平台域名登录"


def test_the_connection_buttons_reach_the_program(desktop, platform, chrome):
    # Retry without a token: the program's answer goes to d-msg.
    desktop.store(settings={"base": platform.address})
    open_window(desktop, chrome)
    chrome.wait_view("v-disconnected")
    chrome.click("d-connect")
    chrome.wait_text("d-msg", NOT_LOGGED_IN)
    # With a token: connected; disconnecting and a kick leave it, reconnecting loads the feed at once.
    platform.add_token(TOKEN)
    desktop.token_file.write_text(TOKEN)
    chrome.click("d-connect")
    chrome.wait_view("v-connected")
    chrome.click("k-disconnect")
    chrome.wait_view("v-disconnected")
    chrome.click("d-connect")
    chrome.wait_view("v-connected")
    platform.kick("")
    chrome.wait_view("v-kicked")
    seen = audit_count(platform)
    chrome.click("x-reconnect")
    chrome.wait_view("v-connected")
    wait_for(lambda: audit_count(platform) > seen, 60, "a feed request on coming back")
    seen = audit_count(platform)
    chrome.run_for(10_000)
    wait_for(lambda: audit_count(platform) > seen, 60, "the feed timer running again")


def test_cancelling_a_confirmation_leaves_it(desktop, platform, chrome):
    code = platform.add_code(username="alice")
    open_window(desktop, chrome, platform.deep_link(code))
    chrome.wait_view("v-confirm")
    chrome.click("c-remember")
    chrome.click("c-cancel")
    chrome.wait('(document.querySelector(".view.on") || {}).id !== "v-confirm"', "the confirmation gone")
    assert chrome.view() == "v-disconnected"
    assert platform.dials == 0
