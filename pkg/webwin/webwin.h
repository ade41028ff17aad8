#pragma once
// The window framework of zum-desktop: a window showing an embedded page, methods the page may
// call (JSON arguments in, a JSON result or an error text out), events pushed to the page, and
// the window operations the program needs. The first back end is the page bridge (bridge.cpp):
// a loopback HTTP and WebSocket server whose page opens in a chromeless browser window.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace webwin {

using Json = nlohmann::json;

// A bound method: args is the JSON array of the call's arguments.
using Method = std::function<zum::Result<Json>(const Json& args)>;

enum class DialogKind { Info, Warning, Error };

// The window context that the callbacks receive; every operation may be called from any thread.
class Window {
 public:
  virtual ~Window() = default;
  // Sends an event to the page; a null data means an event without data.
  virtual void Emit(const std::string& event, const Json& data) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Unminimise() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  // Ends Run: the shut-down callback runs, then Run returns.
  virtual void Quit() = 0;
  virtual zum::Status MessageDialog(DialogKind kind, const std::string& title, const std::string& message,
                                    const std::string& button) = 0;
};

// The page bridge writes the title into the start page's <title>, opens the browser window at
// width × height, and its page script keeps the window within the limits where the browser lets
// a page resize its window.
struct Options {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  int maxWidth = 0, maxHeight = 0;  // 0: no maximum
  bool startHidden = false;
  // The page's files by path ("index.html", "logo.png"); "index.html" is the start page.
  std::map<std::string, std::string> assets;
  std::map<std::string, Method> methods;
  std::function<void(Window&)> onStartup;
  std::function<void(Window&)> onShutdown;
  // Asked when the user closes the window; true keeps the program running (the window hides).
  std::function<bool(Window&)> onBeforeClose;
  // Single instance: when set, a later launch hands its arguments to onSecondInstance of the
  // running one and its Run returns at once without error.
  std::string singleInstanceId;
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> onSecondInstance;
  std::vector<std::string> args;  // this launch's arguments, without the program path
};

// Runs the window until Quit. An error means the framework could not start.
zum::Status Run(Options opts);

// Calls a bound method as the page would: unknown names and thrown exceptions become error texts.
zum::Result<Json> Invoke(const std::map<std::string, Method>& methods, const std::string& name, const Json& args);

}  // namespace webwin
