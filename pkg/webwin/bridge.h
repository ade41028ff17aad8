#pragma once
// The page bridge: serves the page and a WebSocket for calls and events on 127.0.0.1.
#include <chrono>
#include <memory>
#include <string>

#include "pkg/webwin/webwin.h"

namespace webwin {

struct BridgeConfig {
  // How long the page may be away (a reload) before the window counts as closed.
  std::chrono::milliseconds closeGrace{3000};
  // Opens the window's address; the chromeless browser window by default.
  std::function<zum::Status(const std::string& url)> openWindow;
};

class Bridge : public Window {
 public:
  // Listens on 127.0.0.1 at a free port; the options' callbacks are not run yet.
  static zum::Result<std::unique_ptr<Bridge>> Start(const Options& opts, BridgeConfig cfg = {});
  virtual ~Bridge() = default;
  // The address the window opens, secret included.
  virtual std::string URL() const = 0;
  virtual int Port() const = 0;
  // Blocks until Quit, then runs the shut-down callback and stops serving.
  virtual void Wait() = 0;
};

}  // namespace webwin
