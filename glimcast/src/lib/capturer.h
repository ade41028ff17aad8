#pragma once
// The desktop capturer: lists the screens or windows of one kind, captures the selected one
// on request and hands each frame (or error) to a callback on the calling thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glimcast/src/lib/args.h"

namespace glimcast {

struct CaptureSource {
  uint64_t id = 0;
  std::string title;  // UTF-8, may be empty
  int64_t display_id = -1;
};

// 32 bits per pixel, bytes blue, green, red, alpha; rows top-down, `stride` bytes apart.
struct CapturedFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  int stride = 0;
  const uint8_t* data = nullptr;
};

enum class CaptureError { Temporary, Permanent };

using CaptureResult = std::expected<CapturedFrame, CaptureError>;
using FrameCallback = std::function<void(const CaptureResult&)>;

class DesktopCapturer {
 public:
  virtual ~DesktopCapturer() = default;
  virtual std::vector<CaptureSource> GetSourceList() = 0;
  // false when the id names nothing this capturer can capture.
  virtual bool SelectSource(uint64_t id) = 0;
  // Without a selected source the capturer captures its default: the whole desktop for
  // screens, nothing for windows.
  virtual void Start(FrameCallback callback) = 0;
  // Captures one frame; the result reaches the callback before this returns.
  virtual void CaptureFrame() = 0;
};

struct CapturerOptions {
  SourceType kind = SourceType::Screen;
  bool include_cursor = false;
};

// nullptr when no capturer of that kind can be made.
using CapturerFactory = std::function<std::unique_ptr<DesktopCapturer>(const CapturerOptions&)>;

// The capturer of this platform: GDI on Windows; elsewhere one that finds no sources.
std::unique_ptr<DesktopCapturer> CreateDesktopCapturer(const CapturerOptions& options);

}  // namespace glimcast
