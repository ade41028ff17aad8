/*
 * Turns what the page asks about a pending item into platform requests and answers with a JSON
 * text. The page's methods come from the table built at the end, which checks argument types
 * before it calls an action. An item action goes through run, which opens the item, fetches the
 * credentials, calls the action and wraps its fields or its error. The actions post the open file,
 * read ids or library replies leniently or strictly as the case needs, and return an error early
 * so that a later request is not sent. The conversation list needs no item and has its own answer
 * shape, without "ok".
 */
#include "cmd/desktop/inbox_actions.h"

#include <chrono>

#include <fmt/format.h>

#include "cmd/desktop/model.h"
#include "cmd/desktop/texts.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"

namespace desktop {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Limit for the posts that carry an item's file; the JSON posts and the list use the shorter ones
// below.
constexpr auto kUploadLimit = std::chrono::seconds(600);
constexpr auto kShortLimit = std::chrono::seconds(60);
constexpr auto kListLimit = std::chrono::seconds(30);

// Error texts can hold raw reply bytes, so invalid UTF-8 is replaced here; the default handler
// would throw. Indent -1 keeps the answer on one line.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json failure(const std::string& text) {
  Json j;
  j["ok"] = false;
  j["error"] = text;
  return j;
}

// A JSON object, or the decoder's error.
zum::Result<Json> decodeObject(std::string_view body) {
  // The parser throws on malformed text, and the catch turns that into a returned error. Valid
  // JSON of another type also fails: "[1]" gives "json: cannot unmarshal array into an object".
  try {
    auto j = Json::parse(body);
    if (!j.is_object()) return zum::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
    return j;
  } catch (const std::exception& e) {
    return zum::Fail(e.what());
  }
}

// Missing, null and non-text values all come back as "", so a caller can't tell them apart. Use
// idField where the difference matters.
std::string textField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The id key of a creation reply: the id, "" when absent, or the decoder's error when the body
// is no object or the id no text.
zum::Result<std::string> idField(std::string_view body, const char* key) {
  auto j = decodeObject(body);
  if (!j) return std::unexpected(j.error());
  auto it = j->find(key);
  // A null id counts as absent, while a number or an object below is an error. Callers therefore
  // check both for an error and for an empty id.
  if (it == j->end() || it->is_null()) return std::string();
  if (!it->is_string()) return zum::Fail(fmt::format("json: cannot unmarshal {} into the field {} of type string", it->type_name(), key));
  return it->get<std::string>();
}

// A library reply read leniently: anything that does not decode counts as "ok" false.
struct LibraryReply {
  bool ok = false;
  std::string label, name, folder, error;
};
LibraryReply decodeLibraryReply(std::string_view body) {
  LibraryReply r;
  auto j = decodeObject(body);
  if (!j) return r;
  auto ok = j->find("ok");
  // Only the JSON literal true counts; 1 or "true" leaves ok false. The type test has to come
  // before get, which throws on a non-boolean.
  r.ok = ok != j->end() && ok->is_boolean() && ok->get<bool>();
  r.label = textField(*j, "label");
  r.name = textField(*j, "name");
  r.folder = textField(*j, "folder");
  r.error = textField(*j, "error");
  return r;
}

}  // namespace

// The full definition has to stand before the helpers below build a std::expected on it. The code
// stays empty when no reply came.
struct InboxActions::Failure {
  std::string text, code;
};

std::string MimeByExt(std::string_view name) {
  // Keys are lower case and include the dot, matching what the lookup below builds. The
  // transparent std::less<> allows lookups by other string types without making a key first.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".md", "text/markdown"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".xls", "application/vnd.ms-excel"},
      {".zip", "application/zip"},
      {".txt", "text/plain"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".m4a", "audio/mp4"},
      {".mov", "video/quicktime"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".csv", "text/csv"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".heic", "image/heic"},
  };
  // The last dot decides: "x.tar.zip" is looked up as ".zip", and ".pdf" alone as ".pdf".
  size_t dot = name.rfind('.');
  // A separator after the last dot means that the dot belongs to a folder, so "a.pdf/b" has no
  // extension. Both slash kinds are checked.
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos)
    return "application/octet-stream";
  auto it = kTypes.find(text::ToLowerASCII(name.substr(dot)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Statuses without a hint, such as 302 or 418, give "", so callers can pass the result to their
// format text without a check.
std::string StatusHint(int status) {
  if (status == 404) return texts::kInboxHint404;
  if (status == 401 || status == 403) return texts::kInboxHintAuth;
  if (status == 413) return texts::kInboxHint413;
  if (status >= 500) return texts::kInboxHint5xx;
  return {};
}

std::string WechatErrDetail(std::string_view body) {
  if (auto j = decodeObject(body)) {
    // textField drops non-text values, so {"detail":5,"error":"e"} yields "e". An object with
    // neither text ends up below as the whole trimmed body.
    if (auto d = textField(*j, "detail"); !d.empty()) return d;
    if (auto e = textField(*j, "error"); !e.empty()) return e;
  }
  return trimmed(body);
}

std::string ChatRecordName(int64_t mtime_ns) {
  using namespace std::chrono;
  // floor rounds down for times before 1970 too. The offsets below cut fixed positions:
  // "2025-12-06T05:46:40" becomes "20251206-0546". Seconds are dropped, so two records from the
  // same minute get the same name.
  std::string t = text::FormatRFC3339Nano(system_clock::time_point(floor<seconds>(nanoseconds(mtime_ns))));
  // "YYYY-MM-DDTHH:MM:SS…" in local time.
  return texts::kInboxChatRecord + t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) + t.substr(14, 2) +
         ".zip";
}

// ---- requests ----

zum::Result<sys::HttpResponse> InboxActions::postItem(const PlatformCreds& c, const std::string& pathAndQuery,
                                                     const OpenedItem& item) {
  // The open file and its length are handed over, not a copy of the bytes. saveToLibrary may post
  // the same item twice, so a post must not use the file up.
  return platform_.PostFile(c, pathAndQuery, item.file, item.length, kUploadLimit);
}

namespace {

std::string jsonRequestBody(const Json& j) { return dump(j); }

// The platform's library, one request each for a chat record and a plain file.
using LibraryResult = std::expected<LibraryReply, InboxActions::Failure>;

// Sorts a reply into success or a Failure. Success needs both status 200 and "ok" true. With no
// reply the code is empty, so a transport error can't start the plain file fallback.
LibraryResult libraryOutcome(const zum::Result<sys::HttpResponse>& res) {
  if (!res) return std::unexpected(InboxActions::Failure{res.error().message, {}});
  LibraryReply r = decodeLibraryReply(res->body);
  if (res->status == 200 && r.ok) return r;
  std::string detail = WechatErrDetail(res->body);
  // At status 200 the detail stands alone; at others the status goes in front, as in "HTTP 500
  // disk_full". Both keep the reply's code, so "bad_zip" is recognised at 422 as well as at 200.
  if (res->status == 200) return std::unexpected(InboxActions::Failure{detail, r.error});
  // fmt::runtime skips the compile-time check, so the placeholders in the text must fit these
  // arguments in number, type and order; a mismatch throws at run time. The same holds for the
  // other texts used this way.
  return std::unexpected(InboxActions::Failure{fmt::format(fmt::runtime(texts::kInboxLibraryStatus), res->status, detail), r.error});
}

}  // namespace

// ---- the frame of every action ----

std::string InboxActions::run(const std::string& name, const Action& action) {
  // The item is opened before the credentials are asked for, so a name that is not pending is
  // reported as such even when not connected. This early failure is not logged.
  auto item = inbox_.OpenPending(name);
  if (!item) return dump(failure(item.error().message));
  // Calling an empty std::function throws, so each optional hook is tested first. A missing creds
  // hook counts as not connected.
  auto creds = d_.creds ? d_.creds() : std::nullopt;
  // Without credentials the action is not called at all, so no request goes out.
  zum::Result<Fields> r = creds ? action(*creds, *item) : zum::Fail(texts::kInboxNoCreds);
  if (!r) {
    if (d_.debugLog) d_.debugLog(fmt::format(fmt::runtime(texts::kLogInboxActionFailed), item->item.name, r.error().message));
    return dump(failure(r.error().message));
  }
  Json out;
  out["ok"] = true;
  // "ok" is set first and the action's fields follow in their own order, which ordered_json keeps.
  // An action must not return a field named "ok", as it would overwrite this one. The item is not
  // dismissed here, even on success.
  for (auto& [k, v] : r->items()) out[k] = v;
  return dump(out);
}

namespace {

std::string displayName(const OpenedItem& item) {
  return item.item.kind == InboxKind::Wechat ? ChatRecordName(item.item.mtime_ns) : item.item.display;
}

}  // namespace

zum::Result<InboxActions::Fields> InboxActions::saveToLibrary(const PlatformCreds& c, OpenedItem& item) {
  const std::string display = displayName(item);
  // Shared by plain files and by chat records that the platform could not unpack. It keeps the
  // Failure's code, which the fallback branch needs to stay apart from its own error.
  auto importFile = [&]() -> LibraryResult {
    // A blank display name gives way to the entry's own name, so the request carries a usable
    // name. The content type is taken from whichever name is sent.
    std::string sent = trimmed(display).empty() ? item.item.name : display;
    auto r = libraryOutcome(postItem(
        c, "/api/local/share-file?name=" + QueryEscape(sent) + "&mime=" + QueryEscape(MimeByExt(sent)) + "&platform=windows",
        item));
    // The platform may store the file under another name and report it. When it reports none, the
    // name sent becomes the label.
    if (r && r->name.empty()) r->name = sent;
    return r;
  };
  Fields out;
  std::string saved;
  if (item.item.kind == InboxKind::File) {
    auto r = importFile();
    if (!r) return zum::Fail(r.error().text);
    out["label"] = r->name;
    out["folder"] = r->folder;
    // Only for the notification: folder "f" and name "n" show as "f/n", without a folder just "n".
    saved = r->folder.empty() ? r->name : r->folder + "/" + r->name;
  } else {
    // The import gets the entry's own name; the time-based display name is used only if the record
    // is later stored as a plain file.
    auto r = libraryOutcome(
        postItem(c, "/api/local/wechat-import?name=" + QueryEscape(item.item.name) + "&platform=windows", item));
    if (r) {
      out["label"] = r->label;
      // Only these two codes mean that the archive itself could not be used, and the file is then
      // stored whole. Any other failure, such as "disk_full", is reported without a second upload.
      saved = r->label;
    } else if (r.error().code == "bad_zip" || r.error().code == "nothing_inside") {
      if (d_.debugLog) d_.debugLog(fmt::format(fmt::runtime(texts::kLogInboxFallback), r.error().code, display));
      auto f = importFile();
      // When the second attempt fails too, the first error is shown: "bad_zip" with a detail, then
      // a 500, gives the detail of the first reply.
      if (!f) return zum::Fail(r.error().text);
      out["label"] = f->name;
      out["folder"] = f->folder;
      // Tells the page that the record was stored as a plain file; the key is absent in the other
      // cases.
      out["fellBack"] = true;
      saved = f->folder.empty() ? f->name : f->folder + "/" + f->name;
    } else {
      return zum::Fail(r.error().text);
    }
  }
  if (d_.notify) d_.notify(BrandTitle(d_.env), texts::kInboxSaved + saved);
  return out;
}

zum::Result<InboxActions::Fields> InboxActions::sendToSession(const PlatformCreds& c, OpenedItem& item, const std::string& id,
                                                              const std::string& note) {
  const std::string display = displayName(item);
  // The id is one path segment, so a slash in it must be escaped: "a/b c" becomes "a%2Fb%20c".
  const std::string base = "/api/local/sessions/" + PathSegmentEscape(id);
  // The upload comes first because the message below refers to the file by the receipt that this
  // reply carries.
  auto up = postItem(c, base + "/attachments?name=" + QueryEscape(display) + "&mime=" + QueryEscape(MimeByExt(display)), item);
  if (!up) return std::unexpected(up.error());
  if (up->status != 200)
    return zum::Fail(fmt::format(fmt::runtime(texts::kInboxUploadFailed), up->status, StatusHint(up->status)));
  auto receipt = idField(up->body, "receiptId");
  // "<nil>" stands in the text for a readable reply without an id; otherwise the decoder's message
  // is shown.
  if (!receipt || receipt->empty())
    return zum::Fail(fmt::format(fmt::runtime(texts::kInboxUploadUnreadable), receipt ? "<nil>" : receipt.error().message));

  Json body;
  body["text"] = note;
  // The explicit array call keeps the attachments a list even with one entry. The inner pairs form
  // an object, since each starts with a text key.
  body["attachments"] = Json::array({Json{{"name", display}, {"ref", *receipt}}});
  auto sent = platform_.PostJSON(c, base + "/messages", jsonRequestBody(body), kShortLimit);
  if (!sent) return std::unexpected(sent.error());
  // Only the status counts; the reply's body is not read.
  if (sent->status != 200)
    return zum::Fail(fmt::format(fmt::runtime(texts::kInboxSendFailed), sent->status, StatusHint(sent->status)));
  // An empty object adds no keys, so run answers just {"ok":true}.
  return Fields::object();
}

std::string InboxActions::SaveToLibrary(const std::string& name) {
  return run(name, [this](const PlatformCreds& c, OpenedItem& item) { return saveToLibrary(c, item); });
}

namespace {

std::string noteOrDefault(const std::string& note) {
  std::string n = trimmed(note);
  return n.empty() ? std::string(texts::kInboxDefaultNote) : n;
}

}  // namespace

std::string InboxActions::SendToSession(const std::string& name, const std::string& sessionID, const std::string& note) {
  // Dot segments would be dropped from the path on the way.
  const std::string id = trimmed(sessionID);
  // PathSegmentEscape leaves dots alone, so these ids have to be refused here. The whole trimmed
  // id is compared, so "a..b" passes. Failing before run means that no file is opened.
  if (id.empty() || id == "." || id == "..") return dump(failure(texts::kInboxPickSession));
  const std::string text = noteOrDefault(note);
  // Capturing by reference works because run calls the action before it returns, while id and text
  // still exist.
  return run(name, [&](const PlatformCreds& c, OpenedItem& item) { return sendToSession(c, item, id, text); });
}

std::string InboxActions::SendNewSession(const std::string& name, const std::string& zone, const std::string& note) {
  const std::string z = trimmed(zone);
  // The match is exact after trimming: " personal " passes, "Daily" does not.
  if (z != "daily" && z != "personal") return dump(failure(texts::kInboxPickZone));
  const std::string text = noteOrDefault(note);
  return run(name, [&](const PlatformCreds& c, OpenedItem& item) -> zum::Result<Fields> {
    auto res = platform_.PostJSON(c, "/api/local/sessions", jsonRequestBody(Json{{"zone", z}}), kShortLimit);
    if (!res) return std::unexpected(res.error());
    if (res->status != 200)
      return zum::Fail(fmt::format(fmt::runtime(texts::kInboxNewFailed), res->status, StatusHint(res->status)));
    auto id = idField(res->body, "id");
    if (!id || id->empty())
      return zum::Fail(fmt::format(fmt::runtime(texts::kInboxNewUnreadable), id ? "<nil>" : id.error().message));
    // A failed upload or message becomes the whole answer. The new id reaches the page only when
    // all three requests succeed.
    if (auto sent = sendToSession(c, item, *id, text); !sent) return sent;
    Fields out;
    out["id"] = *id;
    out["isNew"] = true;
    return out;
  });
}

std::string InboxActions::SendToOutbox(const std::string& name) {
  return run(name, [this](const PlatformCreds& c, OpenedItem& item) -> zum::Result<Fields> {
    const std::string display = displayName(item);
    auto res = postItem(c, "/api/local/outbox?name=" + QueryEscape(display) + "&mime=" + QueryEscape(MimeByExt(display)), item);
    if (!res) return std::unexpected(res.error());
    if (res->status != 200)
      return zum::Fail(fmt::format(fmt::runtime(texts::kInboxOutboxFailed), res->status, StatusHint(res->status)));
    auto id = idField(res->body, "id");
    // The decoder's message is left out here; the page gets one text for an unreadable reply and
    // another for a readable one without an id.
    if (!id) return zum::Fail(texts::kInboxOutboxUnreadable);
    if (id->empty()) return zum::Fail(texts::kInboxOutboxNoID);
    Fields out;
    out["id"] = *id;
    return out;
  });
}

std::string InboxActions::Sessions() {
  auto creds = d_.creds ? d_.creds() : std::nullopt;
  // Unlike the answers from run, this one has no "ok": the page gets either "error" or "items".
  if (!creds) return dump(Json{{"error", texts::kInboxNoCredsList}});
  const std::string path = "/api/local/sessions";
  // Checks the address first, so a malformed host is reported with its own message and not as a
  // network failure.
  if (auto p = sys::ParseHttpURL(platform_.URL(creds->host, path)); !p) return dump(Json{{"error", p.error().message}});
  auto res = platform_.Get(*creds, path, kListLimit);
  if (!res) return dump(Json{{"error", fmt::format(fmt::runtime(texts::kInboxNetDown), res.error().message)}});
  if (res->status != 200)
    return dump(Json{{"error", fmt::format(fmt::runtime(texts::kInboxListFailed), res->status, StatusHint(res->status))}});
  auto unreadable = [](const std::string& cause) {
    return dump(Json{{"error", fmt::format(fmt::runtime(texts::kInboxListUnreadable), cause)}});
  };
  auto j = decodeObject(res->body);
  if (!j) return unreadable(j.error().message);
  Json items = Json::array();
  // A missing or null list counts as empty, so the page gets an array whenever there is no error.
  if (auto it = j->find("items"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return unreadable("items is not an array");
    // One entry that is not an object rejects the whole list.
    for (const auto& o : *it)
      if (!o.is_object()) return unreadable("an item is not an object");
    // Entries are passed on with all their keys; other top-level keys of the reply, such as
    // "more", are dropped.
    items = *it;
  }
  return dump(Json{{"items", items}});
}

// ---- the page's table ----

std::map<std::string, webwin::Method> InboxMethods(std::shared_ptr<Inbox> inbox, std::shared_ptr<InboxActions> actions) {
  using webwin::Json;
  // Argument i must be a text (optional ones may be missing or null).
  auto text = [](const Json& args, size_t i, const char* method, const char* what, bool optional) -> zum::Result<std::string> {
    // A missing argument and an explicit null are treated alike: "" when optional, an error when
    // required. A number is refused in both cases.
    if (i >= args.size() || args[i].is_null()) {
      if (optional) return std::string();
      return zum::Fail(fmt::format("{}: {} must be a text", method, what));
    }
    if (!args[i].is_string()) return zum::Fail(fmt::format("{}: {} must be a text", method, what));
    return args[i].get<std::string>();
  };
  std::map<std::string, webwin::Method> m;
  // The answer is a JSON text inside a JSON string, so the page parses it once more. InboxActions
  // holds only a reference to the Inbox, and the shared pointers captured in this table keep both
  // alive.
  m["WechatPending"] = [inbox](const Json&) -> zum::Result<Json> { return Json(inbox->PendingJSON()); };
  m["WechatDismiss"] = [inbox, text](const Json& args) -> zum::Result<Json> {
    auto name = text(args, 0, "WechatDismiss", "name", false);
    if (!name) return std::unexpected(name.error());
    // A bad argument makes the call itself fail, unlike a failed action, which still returns a
    // text with "ok" false.
    if (args.size() < 2 || !args[1].is_boolean()) return zum::Fail("WechatDismiss: actedOn must be true or false");
    return Json(inbox->Dismiss(*name, args[1].get<bool>()));
  };
  m["WechatSessions"] = [actions](const Json&) -> zum::Result<Json> { return Json(actions->Sessions()); };
  // Builds the methods that take just a name. The lambda keeps the method pointer as it is, so
  // pass a string literal.
  auto oneName = [actions, text](const char* method, std::string (InboxActions::*fn)(const std::string&)) -> webwin::Method {
    return [actions, text, method, fn](const Json& args) -> zum::Result<Json> {
      auto name = text(args, 0, method, "name", false);
      if (!name) return std::unexpected(name.error());
      return Json(((*actions).*fn)(*name));
    };
  };
  m["WechatSaveToLibrary"] = oneName("WechatSaveToLibrary", &InboxActions::SaveToLibrary);
  m["WechatSendToOutbox"] = oneName("WechatSendToOutbox", &InboxActions::SendToOutbox);
  // The last text, the note, is optional, and an empty one is later replaced by the default note.
  // The second parameter names the middle argument in error texts.
  auto threeTexts = [actions, text](const char* method, const char* second,
                                    std::string (InboxActions::*fn)(const std::string&, const std::string&, const std::string&))
      -> webwin::Method {
    return [actions, text, method, second, fn](const Json& args) -> zum::Result<Json> {
      auto name = text(args, 0, method, "name", false);
      if (!name) return std::unexpected(name.error());
      auto b = text(args, 1, method, second, false);
      if (!b) return std::unexpected(b.error());
      auto note = text(args, 2, method, "note", true);
      if (!note) return std::unexpected(note.error());
      return Json(((*actions).*fn)(*name, *b, *note));
    };
  };
  m["WechatSendToSession"] = threeTexts("WechatSendToSession", "conversation id", &InboxActions::SendToSession);
  m["WechatSendNewSession"] = threeTexts("WechatSendNewSession", "zone", &InboxActions::SendNewSession);
  return m;
}

}  // namespace desktop
