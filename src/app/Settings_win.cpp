/*
 * Keeps the mosaic size and the window's place as DWORD values in one registry key of the current
 * user. Reads and writes alike ask SettingsKey for the path, so an override moves them together. A
 * read that fails gives an empty optional, and the load functions turn that into a default or into
 * no state at all. Failed writes are not reported to the callers of the store functions.
 */
#include "Settings.h"

#include "WindowChoices.h"

namespace velmira {

namespace {
std::wstring& OverrideKey() {
    static std::wstring key;
    return key;
}

// A value of another type fails the RRF_RT_REG_DWORD filter and so counts as missing.
std::optional<uint32_t> ReadDword(const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, SettingsKey().c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return value;
}
}  // namespace

void SetSettingsKeyForTests(const std::wstring& key) { OverrideKey() = key; }

const std::wstring& SettingsKey() {
    static const std::wstring standard = kSettingsKey;
    return OverrideKey().empty() ? standard : OverrideKey();
}

TMosaicShape LoadMosaicShape() { return ShapeFromStored(ReadDword(L"TileWidth"), ReadDword(L"TilesPerRow")); }

void StoreMosaicShape(const TMosaicShape& shape) {
    HKEY key = nullptr;
    // Creates the key on first use and opens it afterwards, asking for no more than the right to
    // set values.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, SettingsKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    const DWORD tileWidth = static_cast<DWORD>(shape.TileWidth), tilesPerRow = static_cast<DWORD>(shape.TilesPerRow);
    RegSetValueExW(key, L"TileWidth", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tileWidth), sizeof tileWidth);
    RegSetValueExW(key, L"TilesPerRow", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tilesPerRow), sizeof tilesPerRow);
    RegCloseKey(key);
}

namespace {
// Values are written one by one, and true only says that the key could be opened.
bool WriteDwords(std::initializer_list<std::pair<const wchar_t*, DWORD>> values) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, SettingsKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    for (const auto& [name, value] : values)
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return true;
}
}  // namespace

std::optional<TWindowState> LoadWindowState() {
    const auto left = ReadDword(L"WindowLeft"), top = ReadDword(L"WindowTop");
    const auto width = ReadDword(L"WindowWidth"), height = ReadDword(L"WindowHeight");
    // The four numbers of the place are needed together. The two flags read further down may be
    // missing and then count as off.
    if (!left || !top || !width || !height) return std::nullopt;
    // Signed coordinates: a monitor left of or above the primary one has negative ones.
    const auto signedOf = [](uint32_t v) { return static_cast<LONG>(static_cast<int32_t>(v)); };
    const LONG w = signedOf(*width), h = signedOf(*height);
    constexpr LONG kLargest = 1 << 16;
    // Checked as signed numbers, so a stored 0xFFFFFFFF is -1 and is refused as too small.
    if (w < 100 || h < 80 || w > kLargest || h > kLargest) return std::nullopt;
    TWindowState state;
    state.Normal = {signedOf(*left), signedOf(*top), signedOf(*left) + w, signedOf(*top) + h};
    // A place on a monitor that is gone (a laptop without its second screen) is not restored.
    if (!MonitorFromRect(&state.Normal, MONITOR_DEFAULTTONULL)) return std::nullopt;
    state.Maximized = ReadDword(L"WindowMaximized").value_or(0) != 0;
    state.Fit = ReadDword(L"FitToWindow").value_or(0) != 0;
    return state;
}

void StoreWindowState(const TWindowState& state) {
    const RECT& r = state.Normal;
    // Stores width and height instead of the right and bottom edges. A left edge of -1920 is
    // stored as 0xFFFFF880, and LoadWindowState turns it back into -1920; with a width of 450 the
    // right edge is again -1470.
    WriteDwords({{L"WindowLeft", static_cast<DWORD>(r.left)},
                 {L"WindowTop", static_cast<DWORD>(r.top)},
                 {L"WindowWidth", static_cast<DWORD>(r.right - r.left)},
                 {L"WindowHeight", static_cast<DWORD>(r.bottom - r.top)},
                 {L"WindowMaximized", state.Maximized ? 1u : 0u},
                 {L"FitToWindow", state.Fit ? 1u : 0u}});
}

}  // namespace velmira
