// Drives one Chromium page for the pytest page tests. One JSON command per line on stdin, one
// JSON answer per line on stdout ({"id", "ok", "value"} or {"id", "ok": false, "error"}), so the
// Python side keeps the platform stand-in in its own process and scripts it between steps.
//
// Commands:
//   {"op": "open", "url", "timezone", "clock": ms since the epoch or null, "failable": bool}
//     failable: window.__fail[method] = "text" makes that bound method's calls fail with the text;
//     window.__hang[method] = true makes them never answer
//   {"op": "call", "path": "page.click" | "page.clock.runFor" | ..., "args": [...]}
//   {"op": "eval", "expr": "..."}      an expression evaluated in the page
//   {"op": "watch"}                   what the page reported: CSP violations, errors, closed
//   {"op": "quit"}
"use strict";
const readline = require("readline");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.PAGE_CHROMIUM || "/usr/bin/chromium";
let browser = null, context = null, page = null;
const seen = { csp: [], errors: [], closed: false };

// Runs before the page's own scripts: a violation of the page's policy is recorded here.
const WATCH = `document.addEventListener("securitypolicyviolation", (e) => {
  (window.__csp = window.__csp || []).push(e.violatedDirective + " " + e.blockedURI);
});`;

// Appended to the bridge's script: lets a test make a bound method's calls fail, as a lost
// connection or a broken reply would, or never answer, as a long download would; the real
// program does neither on request.
const FAILABLE = `;(function () {
  var real = window.zum && window.zum.App;
  if (!real) return;
  window.__fail = {};
  window.__hang = {};
  window.zum.App = new Proxy({}, { get: function (_, name) {
    return function () {
      if (window.__fail[name]) return Promise.reject(new Error(window.__fail[name]));
      if (window.__hang[name]) return new Promise(function () {});
      return real[name].apply(null, arguments);
    };
  } });
})();`;

async function open({ url, timezone, clock, failable }) {
  const args = [];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  context = await browser.newContext({ timezoneId: timezone || "Asia/Shanghai", locale: "zh-CN" });
  if (clock != null) {
    await context.clock.install({ time: clock });
    await context.clock.pauseAt(clock + 1000);
  }
  await context.addInitScript(WATCH);
  if (failable) {
    await context.route("**/zum.js", async (route) => {
      const res = await route.fetch();
      await route.fulfill({ response: res, body: (await res.text()) + FAILABLE });
    });
  }
  // The window is opened by a script, as only such a window may close itself (HideWindow);
  // a file is opened directly (a blank page may not open one).
  const opener = await context.newPage();
  if (url.startsWith("file:")) {
    page = opener;
    await page.goto(url);
  } else {
    [page] = await Promise.all([opener.waitForEvent("popup"), opener.evaluate((u) => { window.open(u); }, url)]);
  }
  page.on("console", (m) => {
    if (m.type() === "error") seen.errors.push("console: " + m.text());
  });
  page.on("pageerror", (e) => seen.errors.push("page: " + e.message));
  page.on("close", () => { seen.closed = true; });
  await page.waitForLoadState("load");
  return true;
}

async function call({ path, args }) {
  const parts = path.split(".");
  let owner = { page, context, browser }[parts.shift()];
  while (parts.length > 1) owner = owner[parts.shift()];
  const value = await owner[parts[0]](...(args || []));
  return value === undefined ? null : value;
}

async function watch() {
  let csp = [];
  if (!seen.closed) csp = await page.evaluate(() => window.__csp || []).catch((e) => {
    if (!page.isClosed()) throw e;
    seen.closed = true;
    return [];
  });
  return { csp, errors: seen.errors, closed: seen.closed };
}

const ops = {
  open,
  call,
  eval: ({ expr }) => page.evaluate(expr),
  watch,
  quit: async () => { if (browser) await browser.close(); browser = null; return true; },
};

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on("line", (line) => {
  chain = chain.then(async () => {
    let msg;
    try { msg = JSON.parse(line); } catch (e) { return; }
    let answer;
    try {
      const value = await ops[msg.op](msg);
      answer = { id: msg.id, ok: true, value: value === undefined ? null : value };
    } catch (e) {
      answer = { id: msg.id, ok: false, error: String((e && e.message) || e) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  });
});
rl.on("close", () => { chain.then(() => browser && browser.close()).finally(() => process.exit(0)); });
