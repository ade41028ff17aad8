#pragma once
// What the user does with the pending share: save it to the platform's library, send it into a
// conversation (an existing or a new one) or put it into the outbox; and the conversation list.
// Every answer is a JSON text for the page.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/desktop/inbox.h"
#include "cmd/desktop/platform.h"
#include "pkg/sys/http.h"
#include "pkg/webwin/webwin.h"

namespace desktop {

struct InboxActionDeps {
  std::function<std::string(const char*)> env;
  // The trimmed platform host and device token; nothing when either is empty.
  std::function<std::optional<PlatformCreds>()> creds;
  std::function<zum::Result<sys::HttpResponse>(const sys::HttpRequest&)> http;
  std::function<void(const std::string& line)> debugLog;
  std::function<void(const std::string& title, const std::string& text)> notify;
};

// The content type that a file name suggests.
std::string MimeByExt(std::string_view name);
// The hint appended to a failed platform request's text.
std::string StatusHint(int status);
// The error detail of a library reply: "detail", else "error", else the trimmed body.
std::string WechatErrDetail(std::string_view body);
// The name a chat record is stored under: "微信聊天记录-YYYYMMDD-HHMM.zip" in local time.
std::string ChatRecordName(int64_t mtime_ns);

class InboxActions {
 public:
  InboxActions(Inbox& inbox, InboxActionDeps deps)
      : inbox_(inbox), d_(std::move(deps)), platform_(PlatformDeps{d_.env, d_.http, {}, {}}) {}

  std::string Sessions();
  std::string SaveToLibrary(const std::string& name);
  std::string SendToSession(const std::string& name, const std::string& sessionID, const std::string& note);
  std::string SendNewSession(const std::string& name, const std::string& zone, const std::string& note);
  std::string SendToOutbox(const std::string& name);

  struct Failure;  // a failed platform request: the text for the user and the platform's code

 private:
  using Fields = nlohmann::ordered_json;
  using Action = std::function<zum::Result<Fields>(const PlatformCreds&, OpenedItem&)>;
  std::string run(const std::string& name, const Action& action);
  zum::Result<sys::HttpResponse> postItem(const PlatformCreds& c, const std::string& pathAndQuery, const OpenedItem& item);

  zum::Result<Fields> saveToLibrary(const PlatformCreds& c, OpenedItem& item);
  zum::Result<Fields> sendToSession(const PlatformCreds& c, OpenedItem& item, const std::string& id, const std::string& note);

  Inbox& inbox_;
  InboxActionDeps d_;
  Platform platform_;
};

// The seven inbox methods of the page, with their argument checks.
std::map<std::string, webwin::Method> InboxMethods(std::shared_ptr<Inbox> inbox, std::shared_ptr<InboxActions> actions);

}  // namespace desktop
