#include "glimcast/src/lib/capturer.h"

namespace glimcast {

namespace {

// Desktop capture exists only in the Windows build; here there is nothing to capture.
class NoSourcesCapturer : public DesktopCapturer {
 public:
  std::vector<CaptureSource> GetSourceList() override { return {}; }
  bool SelectSource(uint64_t) override { return false; }
  void Start(FrameCallback callback) override { callback_ = std::move(callback); }
  void CaptureFrame() override {
    if (callback_) callback_(std::unexpected(CaptureError::Permanent));
  }

 private:
  FrameCallback callback_;
};

}  // namespace

std::unique_ptr<DesktopCapturer> CreateDesktopCapturer(const CapturerOptions&) {
  return std::make_unique<NoSourcesCapturer>();
}

}  // namespace glimcast
