#pragma once
// Shared inside the module (and with its tests).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/taskgroup.h"
#include "pkg/cua/cua.h"
#include "pkg/jobs/jobs.h"
#include "pkg/relay/publish.h"
#include "pkg/relay/relay.h"
#include "pkg/relay/texts.h"

namespace relay {

using ojson = nlohmann::ordered_json;

// The payload as a JSON object, or "<op> 参数错误: <why>".
zum::Result<nlohmann::json> decodeObject(std::string_view op, std::string_view payload);
// Members by type: absent or null keeps the zero value, another type is a payload error.
zum::Status readString(std::string_view op, const nlohmann::json& obj, const char* key, std::string& out);
zum::Status readInt(std::string_view op, const nlohmann::json& obj, const char* key, int64_t& out);

// JSON text of a result; bytes that are not UTF-8 become U+FFFD.
std::string dumpJSON(const ojson& j);
// Each byte that does not belong to valid UTF-8 becomes U+FFFD.
std::string toValidUTF8(std::string_view s);

// The deadline of an exec request: timeout_ms when above 0, else 30 s.
std::chrono::milliseconds execTimeout(int64_t timeoutMs);

// The probe of the port op with its dial limit.
zum::Result<std::string> probePort(std::string_view payload, std::chrono::milliseconds limit);

// The computer-use op's deadline (1..600000 ms as given, above that 600000, else 60000) and
// its error texts by the driver client's code.
std::chrono::milliseconds cuaTimeout(int64_t timeoutMs);
zum::Error cuaErr(const zum::Error& e);
zum::Result<std::string> cuaSchemaFor(const std::vector<cua::Tool>& tools, std::string_view name);

struct Service::State {
  explicit State(Deps d);
  Deps deps;  // its ends all set
  std::shared_mutex handlers_mu;
  std::map<std::string, Handler, std::less<>> handlers;  // handlers_mu
  std::atomic<std::shared_ptr<RecordSink>> sink;
  jobs::Pool jobs;
  std::shared_ptr<cua::Client> driver;
  publishSlot publication;
  audioSlot audio;
  // Last, so that it goes first: recording hand-offs and audio watchers use the members above.
  zum::TaskGroup tasks;
};

}  // namespace relay
