#include "pkg/webwin/shim.h"

namespace webwin {

// The page's side of the bridge, served as /zum.js. The secret arrives in the address's
// fragment; it is kept in sessionStorage so that a reload reconnects, and removed from the
// address bar.
const char* const kShim = R"JS((function () {
  "use strict";
  var m = /(?:^#|&)s=([0-9a-f]+)/.exec(location.hash || "");
  var secret = m ? m[1] : (sessionStorage.getItem("zum.secret") || "");
  if (m) {
    sessionStorage.setItem("zum.secret", secret);
    history.replaceState(null, "", location.pathname + location.search);
  }
  var ws = null, ready = false, nextId = 1, pending = {}, queue = [], handlers = {};
  var backoff = 250;
  function connect() {
    ws = new WebSocket("ws://" + location.host + "/ws");
    ws.onopen = function () { ws.send(JSON.stringify({ type: "hello", secret: secret })); };
    ws.onmessage = function (ev) {
      var msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.type === "ready") {
        ready = true; backoff = 250;
        queue.splice(0).forEach(function (q) { ws.send(q); });
      } else if (msg.type === "result") {
        var p = pending[msg.id];
        if (!p) return;
        delete pending[msg.id];
        if (Object.prototype.hasOwnProperty.call(msg, "error")) p.reject(new Error(msg.error));
        else p.resolve(msg.result);
      } else if (msg.type === "event") {
        (handlers[msg.name] || []).forEach(function (fn) {
          try { fn(msg.data); } catch (e) { console.error(e); }
        });
      } else if (msg.type === "hide") {
        window.close();
      } else if (msg.type === "show") {
        window.focus();
      }
    };
    ws.onclose = function () {
      ready = false;
      Object.keys(pending).forEach(function (id) { pending[id].reject(new Error("connection lost")); });
      pending = {};
      setTimeout(connect, backoff);
      backoff = Math.min(backoff * 2, 4000);
    };
  }
  function call(method, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending[id] = { resolve: resolve, reject: reject };
      var text = JSON.stringify({ type: "call", id: id, method: method, args: args });
      if (ready) ws.send(text); else queue.push(text);
    });
  }
  var app = new Proxy({}, {
    get: function (_, name) {
      if (typeof name !== "string") return undefined;
      return function () { return call(name, Array.prototype.slice.call(arguments)); };
    }
  });
  window.zum = {
    App: app,
    // False when the page was opened without the window's secret (a plain browser tab).
    inWindow: !!secret,
    on: function (event, fn) { (handlers[event] = handlers[event] || []).push(fn); },
    off: function (event, fn) {
      handlers[event] = (handlers[event] || []).filter(function (f) { return f !== fn; });
    }
  };
  // The window's size limits (0: none). A browser lets the page of an app window resize it, so a
  // window dragged past a limit is put back.
  var limits = /*LIMITS*/null;
  function keepSize() {
    var w = window.outerWidth, h = window.outerHeight;
    if (!limits || w <= 0 || h <= 0) return;
    var nw = Math.max(w, limits.minWidth), nh = Math.max(h, limits.minHeight);
    if (limits.maxWidth > 0) nw = Math.min(nw, limits.maxWidth);
    if (limits.maxHeight > 0) nh = Math.min(nh, limits.maxHeight);
    if (nw !== w || nh !== h) window.resizeTo(nw, nh);
  }
  if (secret) {
    connect();
    window.addEventListener("resize", keepSize);
    keepSize();
  }
})();
)JS";

}  // namespace webwin
