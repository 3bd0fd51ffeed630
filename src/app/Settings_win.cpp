#include "Settings.h"

#include "WindowChoices.h"

namespace velmira {

namespace {
std::wstring& OverrideKey() {
    static std::wstring key;
    return key;
}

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
    if (RegCreateKeyExW(HKEY_CURRENT_USER, SettingsKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    const DWORD tileWidth = static_cast<DWORD>(shape.TileWidth), tilesPerRow = static_cast<DWORD>(shape.TilesPerRow);
    RegSetValueExW(key, L"TileWidth", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tileWidth), sizeof tileWidth);
    RegSetValueExW(key, L"TilesPerRow", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tilesPerRow), sizeof tilesPerRow);
    RegCloseKey(key);
}

}  // namespace velmira
