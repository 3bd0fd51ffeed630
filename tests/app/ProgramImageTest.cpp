// What the linker and the resource compiler put into the two programs, read from their files.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/UniqueHandle.h"
#include "base/WinText.h"
#include "Version.h"

namespace velmira {
namespace {

using TLibrary = TUniqueHandle<THandleTraits<HMODULE, &FreeLibrary>>;

// A file of the build, from the test binary's folder (build/<preset>/tests).
std::string BuildFile(const std::string& relative) {
    // 32768 characters hold the longest path Windows allows. The call returns the length without
    // the closing zero, so the resize trims the buffer to the path itself.
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    // Cutting at the last backslash drops the program's name, and ".." then climbs out of the
    // tests folder: "src\\cli\\velmira-cli.exe" becomes <preset>\tests\..\src\cli\velmira-cli.exe.
    // The start folder of the test run therefore doesn't matter.
    return Utf8FromWide(path.substr(0, path.find_last_of(L'\\'))) + "\\..\\" + relative;
}

// The Characteristics field of a program's file header.
uint16_t Characteristics(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    uint32_t headerAt = 0;
    file.Seek(0x3C, TSeekOrigin::soBeginning);  // e_lfanew of the DOS header
    file.ReadBuffer(&headerAt, 4);
    char signature[4];
    file.Seek(headerAt, TSeekOrigin::soBeginning);
    file.ReadBuffer(signature, 4);
    // memcmp compares all four bytes. A string comparison would stop at the first zero and accept
    // any file with "PE" there.
    if (std::memcmp(signature, "PE\0\0", 4) != 0) throw EReadError("no PE signature in " + fileName);
    uint16_t characteristics = 0;
    // Four bytes of signature, then the fields before this one: 2 + 2 + 4 + 4 + 4 + 2 = 18.
    file.Seek(headerAt + 4 + 18, TSeekOrigin::soBeginning);  // after Machine ... SizeOfOptionalHeader
    file.ReadBuffer(&characteristics, 2);
    return characteristics;
}

TEST(ProgramImage, BothProgramsAreLargeAddressAware) {
    // The header is read as plain bytes, so neither program has to run or match the bitness of the
    // test.
    for (const char* program : {"src\\app\\velmira.exe", "src\\cli\\velmira-cli.exe"})
        EXPECT_TRUE(Characteristics(BuildFile(program)) & IMAGE_FILE_LARGE_ADDRESS_AWARE) << program;
}

TEST(ProgramImage, TheWindowDeclaresLongPathAwareness) {
    const std::string program = BuildFile("src\\app\\velmira.exe");
    // Mapped as data, the program runs no code and loads none of its imports; only its resources
    // can be reached. The handle must outlive each pointer taken from them.
    const TLibrary module(LoadLibraryExW(WideFromUtf8(program).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module) << program;
    const HRSRC found = FindResourceW(module.Get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(module.Get(), found)));
    // A resource has no closing zero, so its length has to come from SizeofResource.
    const std::string manifest(text, SizeofResource(module.Get(), found));
    // The search is for the exact text: another quoting, namespace or a space inside the element
    // fails the test even where the XML means the same.
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                            "</longPathAware>"),
              std::string::npos)
        << manifest;
}

// The version resource of a file: its fixed part and its texts in US English, Unicode.
struct TVersionInfo {
    // Empty when the file has no version resource or it could not be read. Fixed and Text check
    // for that first.
    std::vector<char> data;

    explicit TVersionInfo(const std::string& fileName) {
        const std::wstring name = WideFromUtf8(fileName);
        const DWORD size = GetFileVersionInfoSizeW(name.c_str(), nullptr);
        if (size == 0) return;
        data.resize(size);
        if (!GetFileVersionInfoW(name.c_str(), 0, size, data.data())) data.clear();
    }
    // The result points into data, so it is valid only as long as this object. It is null when the
    // block is missing or shorter than the structure.
    const VS_FIXEDFILEINFO* Fixed() const {
        void* value = nullptr;
        UINT length = 0;
        if (data.empty() || !VerQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }
    // The path's digits are the language 0409 and the code page 04B0, which is 1200. A text stored
    // under another pair counts as missing and gives "(none)", which a failed comparison then
    // prints.
    std::string Text(const wchar_t* key) const {
        void* value = nullptr;
        UINT length = 0;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        if (data.empty() || !VerQueryValueW(data.data(), path.c_str(), &value, &length) || length == 0)
            return "(none)";
        return Utf8FromWide(static_cast<const wchar_t*>(value));
    }
};

struct TVersionedFile {
    const char* path;         // in the build
    const char* name;         // its file name
    const char* description;  // what Explorer shows beside its name
    DWORD type;
};

TEST(ProgramImage, EachShippedFileCarriesTheVersionOfTheBuild) {
    // The last entry follows the test's own bitness: a 64-bit build looks for the .sph file, a
    // 32-bit one for the .spi.
    const TVersionedFile kFiles[] = {
        {"src\\app\\velmira.exe", "velmira.exe", "velmira", VFT_APP},
        {"src\\cli\\velmira-cli.exe", "velmira-cli.exe", "velmira console tool", VFT_APP},
        sizeof(void*) == 8
            ? TVersionedFile{"src\\app\\SusiePlugin\\vlmwic.sph", "vlmwic.sph",
                             "velmira import filter (Windows Imaging Component)", VFT_DLL}
            : TVersionedFile{"src\\app\\SusiePlugin\\vlmwic.spi", "vlmwic.spi",
                             "velmira import filter (Windows Imaging Component)", VFT_DLL},
    };
    unsigned major = 0, minor = 0, patch = 0;
    // sscanf stops after the third number, so a version such as 1.4.2-beta still yields 3 values.
    ASSERT_EQ(std::sscanf(VELMIRA_VERSION, "%u.%u.%u", &major, &minor, &patch), 3) << VELMIRA_VERSION;
    const bool prerelease = std::strchr(VELMIRA_VERSION, '-') != nullptr;
    for (const TVersionedFile& file : kFiles) {
        const TVersionInfo info(BuildFile(file.path));
        const VS_FIXEDFILEINFO* fixed = info.Fixed();
        ASSERT_NE(fixed, nullptr) << file.path << " has no version resource";
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu) << file.path;
        // Each DWORD packs two 16-bit numbers: 1.4.2 gives 0x00010004 here and 0x00020000 below,
        // where the low half, the fourth number, must be zero.
        EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor) << file.path;
        EXPECT_EQ(fixed->dwFileVersionLS, patch << 16) << file.path;
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS) << file.path;
        EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS) << file.path;
        EXPECT_EQ((fixed->dwFileFlags & VS_FF_PRERELEASE) != 0, prerelease) << file.path;
        EXPECT_EQ(fixed->dwFileType, file.type) << file.path;
        EXPECT_EQ(info.Text(L"ProductName"), "velmira") << file.path;
        // The texts carry the whole version with any suffix, which the numeric fields can't hold.
        EXPECT_EQ(info.Text(L"FileVersion"), VELMIRA_VERSION) << file.path;
        EXPECT_EQ(info.Text(L"ProductVersion"), VELMIRA_VERSION) << file.path;
        EXPECT_EQ(info.Text(L"FileDescription"), file.description) << file.path;
        EXPECT_EQ(info.Text(L"OriginalFilename"), file.name) << file.path;
        EXPECT_EQ(info.Text(L"LegalCopyright"), "Copyright (c) 2026 the velmira developers") << file.path;
    }
}

TEST(ProgramImage, TheWindowKeepsItsIconBesideTheVersion) {
    const std::string program = BuildFile("src\\app\\velmira.exe");
    const TLibrary module(LoadLibraryExW(WideFromUtf8(program).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module) << program;
    // Only the presence of both entries is checked, each under the number 1; their contents are
    // not read here.
    EXPECT_NE(FindResourceW(module.Get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr);  // RT_GROUP_ICON
    EXPECT_NE(FindResourceW(module.Get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)), nullptr);  // RT_VERSION
}

}  // namespace
}  // namespace velmira
