#pragma once
// Screen readers must hear that a control is disabled. Qt Quick 6.4 leaves
// the disabled state out of what it reports for its items, so a button the
// screens disable still reads as usable; this factory reports it.

namespace tavi::screens {

// Installs the accessibility factory for Qt Quick items; call once, before
// the first window is shown.
void installAccessibleQuickItemFactory();

}  // namespace tavi::screens
