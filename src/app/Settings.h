// The window's remembered settings, under HKEY_CURRENT_USER\Software\velmira: the mosaic size as
// the DWORD values TileWidth and TilesPerRow.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "mosaic/Mosaic.h"

namespace velmira {

// The key's path under HKEY_CURRENT_USER.
inline constexpr const wchar_t* kSettingsKey = L"Software\\velmira";

// The stored mosaic size; a missing or out-of-range value stands for its default.
TMosaicShape LoadMosaicShape();
// Stores the mosaic size; a failure is ignored (the choice then holds for this run only).
void StoreMosaicShape(const TMosaicShape& shape);

// Where the window was left: its normal place and size (in the work area's coordinates, as
// GetWindowPlacement gives them), whether it was maximised, and Fit to window. The values
// WindowLeft, WindowTop, WindowWidth, WindowHeight, WindowMaximized and FitToWindow.
struct TWindowState {
    RECT Normal{};
    bool Maximized = false;
    bool Fit = false;
};
// The stored state; nothing when none is stored, or its place lies on no monitor there is now.
std::optional<TWindowState> LoadWindowState();
// Stores the state; a failure is ignored.
void StoreWindowState(const TWindowState& state);

// Tests put the settings under another key, and back with an empty one.
void SetSettingsKeyForTests(const std::wstring& key);
const std::wstring& SettingsKey();

// The Custom size dialog: the two numbers, and the width they make shown as they are typed.
// Returns the shape confirmed with OK, or nothing for Cancel.
std::optional<TMosaicShape> RunCustomSizeDialog(HWND owner, const TMosaicShape& current);
// Replaces the dialog for tests: it gets the current shape and answers as the dialog would.
void SetCustomSizeSeam(std::function<std::optional<TMosaicShape>(const TMosaicShape&)> seam);

}  // namespace velmira
