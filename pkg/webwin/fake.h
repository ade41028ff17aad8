/*
 * Keeps each request in lists behind one mutex, so a test can read them while other threads still
 * call the window. Nothing is displayed, and Quit is only recorded, so a test has to end the
 * program's work itself. Readers get copies, which later calls do not change.
 */
#pragma once
// A headless stand-in of the window for unit tests: records what the program asked of it.
#include <mutex>
#include <string>
#include <vector>

#include "pkg/webwin/webwin.h"

namespace webwin {

class FakeWindow : public Window {
 public:
  struct Event {
    std::string name;
    Json data;
  };
  struct Dialog {
    DialogKind kind;
    std::string title, message, button;
  };

  void Emit(const std::string& event, const Json& data) override {
    std::lock_guard lk(mu_);
    events_.push_back({event, data});
  }
  void Show() override { op("show", 1); }
  void Hide() override { op("hide", 0); }
  void Unminimise() override { op("unminimise"); }
  void SetAlwaysOnTop(bool on) override { op(on ? "topmost-on" : "topmost-off"); }
  void Quit() override { op("quit"); }
  zum::Status MessageDialog(DialogKind kind, const std::string& title, const std::string& message,
                            const std::string& button) override {
    std::lock_guard lk(mu_);
    // Recorded before the error is returned, so a dialog that was made to fail still shows up in
    // Dialogs().
    dialogs_.push_back({kind, title, message, button});
    if (!dialogError_.empty()) return zum::Fail(dialogError_);
    return zum::Ok();
  }

  std::vector<Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> Events(const std::string& name) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> Ops() const {
    std::lock_guard lk(mu_);
    return ops_;
  }
  std::vector<Dialog> Dialogs() const {
    std::lock_guard lk(mu_);
    return dialogs_;
  }
  bool Shown() const {
    std::lock_guard lk(mu_);
    return shown_;
  }
  // Applies to each later dialog until it is called again; an empty text lets them succeed once
  // more.
  void FailDialogs(std::string error) {
    std::lock_guard lk(mu_);
    dialogError_ = std::move(error);
  }
  // Forgets the records only: the visibility and the dialog error stay as they were.
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear(), ops_.clear(), dialogs_.clear();
  }

 private:
  // shown: 1 or 0 to change the window's visibility, -1 to keep it.
  void op(std::string name, int shown = -1) {
    std::lock_guard lk(mu_);
    ops_.push_back(std::move(name));
    if (shown >= 0) shown_ = shown == 1;
  }
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> ops_;
  std::vector<Dialog> dialogs_;
  std::string dialogError_;
  bool shown_ = false;
};

}  // namespace webwin
