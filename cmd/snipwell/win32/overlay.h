#pragma once
// The interactive overlay: one borderless topmost layered window over the canvas that feeds
// the annotation session and shows its frames, and the window mode procedures of the program.
#include <windows.h>

#include <cstdint>
#include <string>

#include "cmd/snipwell/args.h"
#include "cmd/snipwell/run.h"
#include "cmd/snipwell/win32/picker.h"
#include "cmd/snipwell/win32/winops.h"
#include "pkg/shotwin/session.h"

namespace snipwell {

inline constexpr const wchar_t* kOverlayClass = L"CorvaneShotOverlayWindow";

class completer;

struct overlay {
  HWND hwnd = nullptr;
  layeredSurface surface;
  shotwin::Session* sess = nullptr;
  shotwin::Rect canvas;
  picker* pick = nullptr;
  shotwin::TextEngine* text = nullptr;
  bool dirty = true;
  uint64_t lastPut = 0;
  std::string out;
  bool buttonDown = false;
  std::u16string imeFedText;
  bool quit = false;
  const Streams* io = nullptr;

  zum::Result<HWND> createWindow();
  // deadline: a tick, 0 for none.
  int loop(uint64_t deadline);
  void render();
  int finish(shotwin::ResultKind result);
  // Asks for a fresh frame whenever c has shown the window again after a raise.
  void followRestores(completer& c);
};

// The procedure of the overlay's class: the overlay is the window's state (the creation
// parameter); a window of the class without one handles messages by default.
LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

int runOverlay(const options& o, const Streams& io);
int runPin(const options& o, const Streams& io);
int runProbe(double x, double y, const Streams& io);

}  // namespace snipwell
