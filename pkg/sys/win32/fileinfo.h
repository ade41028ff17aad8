#pragma once
// The parts of FileInfo that Windows gives as attributes and reparse tags.
#include <windows.h>

#include <cstdint>

#include "pkg/sys/fs.h"

namespace sys::win32 {

// Cloud placeholders (IO_REPARSE_TAG_CLOUD and its sixteen variants) behave as plain files.
inline bool IsCloudTag(DWORD tag) { return (tag & 0xFFFF0FFFu) == 0x9000001Au; }

// Permission bits as the attributes give them: files 0666, the rest 0777, without the write
// bits when read-only.
inline uint32_t ModeOf(DWORD attrs, FileKind kind) {
  uint32_t mode = kind == FileKind::File ? 0666 : 0777;
  if (attrs & FILE_ATTRIBUTE_READONLY) mode &= ~0222u;
  return mode;
}

}  // namespace sys::win32
