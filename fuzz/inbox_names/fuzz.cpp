// Names in the share inbox and names the page sends back: a shared file's display name never
// carries a separator, and a base name from the page never names a folder step or another place.
#include <string>

#include "cmd/desktop/inbox.h"
#include "fuzz/check.h"
#include "pkg/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto entry = desktop::ClassifyInboxEntry(name);
  switch (entry.kind) {
    case desktop::InboxKind::File:
      FUZZ_CHECK(name.starts_with("share-"));
      FUZZ_CHECK(!entry.display.empty());
      FUZZ_CHECK(entry.display.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
      FUZZ_CHECK(entry.display != "." && entry.display != "..");
      break;
    case desktop::InboxKind::Wechat:
      FUZZ_CHECK(name.size() >= 4 && text::ToLowerASCII(name.substr(name.size() - 4)) == ".zip");
      break;
    case desktop::InboxKind::None:
      break;
  }
  for (auto flavor : {sys::path::Flavor::Posix, sys::path::Flavor::Windows}) {
    const std::string base = desktop::InboxBaseName(name, flavor);
    FUZZ_CHECK(base.find('/') == std::string::npos);
    if (flavor == sys::path::Flavor::Windows) FUZZ_CHECK(base.find('\\') == std::string::npos);
    FUZZ_CHECK(base != "." && base != "..");
    FUZZ_CHECK(name.find(base) != std::string_view::npos);
  }
  return 0;
}
