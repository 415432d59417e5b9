#pragma once
// Keeps a window out of the task bar and the window switcher. On X11 that is
// the window's _NET_WM_STATE (SKIP_TASKBAR, SKIP_PAGER), which Qt has no
// flag for; it must be set before each mapping (window managers drop the
// property when a window is withdrawn), and Qt keeps atoms it finds there
// when it adds its own. Other platforms: nothing to do (a Wayland client
// cannot ask for it).

class QWindow;

namespace tavi::screens {

void keepOutOfTaskSwitcher(QWindow& window);

}  // namespace tavi::screens
