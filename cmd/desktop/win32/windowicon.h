#pragma once
// The program window's icons, from the executable's icon group 1.
#include <windows.h>

namespace desktop::win32 {

// The window given icons and the icons; they are kept for the life of the process.
struct WindowIcon {
  HWND window = nullptr;
  HICON big_icon = nullptr, small_icon = nullptr;
};

// The program's window is the first top-level window, in the system's order, that belongs to
// this process and has a title, the system's IME windows apart. Sets its big and small icons (WM_SETICON) from the icon group
// with the resource id 1 of module, loaded at the system's large and small icon sizes. No such
// window: nothing changes. A load that fails skips only its icon.
WindowIcon SetWindowIcon(HINSTANCE module);

}  // namespace desktop::win32
