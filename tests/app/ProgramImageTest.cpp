// What the linker and the resource compiler put into the two programs, read from their files.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/UniqueHandle.h"
#include "base/WinText.h"

namespace velmira {
namespace {

using TLibrary = TUniqueHandle<THandleTraits<HMODULE, &FreeLibrary>>;

// A file of the build, from the test binary's folder (build/<preset>/tests).
std::string BuildFile(const std::string& relative) {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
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
    if (std::memcmp(signature, "PE\0\0", 4) != 0) throw EReadError("no PE signature in " + fileName);
    uint16_t characteristics = 0;
    file.Seek(headerAt + 4 + 18, TSeekOrigin::soBeginning);  // after Machine ... SizeOfOptionalHeader
    file.ReadBuffer(&characteristics, 2);
    return characteristics;
}

TEST(ProgramImage, BothProgramsAreLargeAddressAware) {
    for (const char* program : {"src\\app\\velmira.exe", "src\\cli\\velmira-cli.exe"})
        EXPECT_TRUE(Characteristics(BuildFile(program)) & IMAGE_FILE_LARGE_ADDRESS_AWARE) << program;
}

TEST(ProgramImage, TheWindowDeclaresLongPathAwareness) {
    const std::string program = BuildFile("src\\app\\velmira.exe");
    const TLibrary module(LoadLibraryExW(WideFromUtf8(program).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module) << program;
    const HRSRC found = FindResourceW(module.Get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(module.Get(), found)));
    const std::string manifest(text, SizeofResource(module.Get(), found));
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                            "</longPathAware>"),
              std::string::npos)
        << manifest;
}

}  // namespace
}  // namespace velmira
