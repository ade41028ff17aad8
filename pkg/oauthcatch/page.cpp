/*
 * Builds the whole HTML page that the browser shows after a callback, with its styles inline so
 * that it loads nothing else.
 */
#include <string>

#include "pkg/base/text.h"
#include "pkg/oauthcatch/internal.h"

namespace oauthcatch::internal {

// The heading is escaped here but the paragraph goes in as it is, because it may carry markup such
// as a line break. The caller must therefore escape whatever part of it comes from elsewhere.
std::string Page(std::string_view heading, std::string_view paragraph) {
  // Escaped once, used for both the title and the h1.
  const std::string title = text::EscapeHTML(heading);
  std::string out =
      "<!DOCTYPE html>\n"
      "<html lang=\"zh-CN\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>";
  out += title;
  out +=
      "</title>\n"
      "<style>\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f2f3f5;"
      "font-family:-apple-system,\"Segoe UI\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif;color:#1f2329}\n"
      ".card{background:#fff;border-radius:12px;box-shadow:0 6px 24px rgba(0,0,0,.08);padding:32px 28px;"
      "margin:16px;max-width:420px;text-align:center}\n"
      "h1{font-size:20px;margin:0 0 12px}\n"
      "p{font-size:15px;line-height:1.7;color:#4e5969;margin:0}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"card\"><h1>";
  out += title;
  out += "</h1><p>";
  out += paragraph;
  out += "</p></div>\n</body>\n</html>\n";
  return out;
}

}  // namespace oauthcatch::internal
