/*
 * Writes the shareable screens and windows as a JSON array. Each kind gets its own capturer from
 * the factory, its titled sources become objects with escaped titles, and the objects are joined
 * with commas.
 */
#include "glimcast/src/lib/sources.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <vector>

#include "glimcast/src/lib/texts.h"

namespace glimcast {

std::string EscapeTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Without the cast, a signed char would make UTF-8 bytes such as 0xE4 negative, and they
        // would be escaped instead of copied.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

void appendKind(std::vector<std::string>& items, std::string_view kind_name, SourceType kind,
                const CapturerFactory& factory, spdlog::logger& log) {
  std::unique_ptr<DesktopCapturer> capturer = factory(CapturerOptions{kind, false});
  if (!capturer) {
    // The other kind is still listed, so the result stays valid JSON.
    log.warn(fmt::runtime(texts::kListingUnavailable), kind_name);
    return;
  }
  for (const CaptureSource& s : capturer->GetSourceList()) {
    if (s.title.empty()) continue;
    // Doubled braces are fmt's way to print single ones. Only the title is escaped, so kind_name
    // must need no escaping.
    items.push_back(fmt::format(R"({{"id":{},"kind":"{}","title":"{}"}})", s.id, kind_name, EscapeTitle(s.title)));
  }
}

}  // namespace

std::string ListSourcesJson(const CapturerFactory& factory, spdlog::logger& log) {
  std::vector<std::string> items;
  appendKind(items, "screen", SourceType::Screen, factory, log);
  appendKind(items, "window", SourceType::Window, factory, log);
  return fmt::format("[{}]", fmt::join(items, ","));
}

}  // namespace glimcast
