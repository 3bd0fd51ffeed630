#include <windows.h>

#include "Controls.h"

namespace velmira {

// The system's cursors are shared: loading one hands out the same handle, which is never freed.
TWaitCursor::TWaitCursor() : FPrevious(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}

TWaitCursor::~TWaitCursor() { SetCursor(FPrevious); }

}  // namespace velmira
