#include "Spis.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "base/WinText.h"

namespace velmira {

namespace {

TSPIs* gInstance = nullptr;
TGraphicClass gDefaultGraphicClass;

// The longest extension registered with the picture-format registry, in bytes.
constexpr size_t kMaxExtensionBytes = 255;
// The volume-label attribute of old directory entries; such entries are never plug-ins.
constexpr DWORD kVolumeLabelAttribute = 0x8;
constexpr DWORD kSkippedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY | kVolumeLabelAttribute;

// text cut to at most limit bytes, not inside a UTF-8 character.
std::string LimitUtf8(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

// A folder path from a Win32 call that fills a buffer and returns the length it wrote, or the
// size it needs when the buffer is too small; empty when the call fails.
template <class Call>
std::string FolderFromCall(Call call) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const UINT length = call(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return Utf8FromWide(std::wstring_view(buffer.data(), length));
        buffer.assign(length + 1, L'\0');
    }
    return {};
}

// The folder of the program's executable, without a final backslash.
std::string ExeFolder() {
    std::wstring path(kLongestPath + 1, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : Utf8FromWide(path.substr(0, slash));
}

// The "Path" value of the Susie viewer's key. A missing key or value, and a value that is not
// a string, give empty text. An expandable string is taken as stored.
std::string ReadSusiePluginPath() {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSusiePluginKey, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return {};
    const TRegKey key(opened);
    for (int attempt = 0; attempt < 4; ++attempt) {  // the value may change between the two reads
        DWORD type = 0;
        DWORD bytes = 0;
        if (RegQueryValueExW(key.Get(), kSusiePluginPathValue, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
            return {};
        if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = bytes;
        const LONG result =
            RegQueryValueExW(key.Get(), kSusiePluginPathValue, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
        // Up to the first NUL; a stored string need not end in one.
        text.resize(wcsnlen(text.data(), size / sizeof(wchar_t)));
        return Utf8FromWide(text);
    }
    return {};
}

}  // namespace

TSPIs* SusiePlugins() { return gInstance; }

std::string AddBackslash(const std::string& folder) {
    if (folder.empty() || folder.back() == '\\') return folder;
    return folder + '\\';
}

TSPIs::TSPIs() {
    if (gInstance) throw ESPIDupCreateSPIs(std::string(kSPIDupCreateSPIsMessage));
    gInstance = this;
}

TSPIs::~TSPIs() {
    if (gInstance == this) gInstance = nullptr;
    Clear();
}

void TSPIs::Loaded() {
    if (FAutoSearch) Search("*.spi");
}

void TSPIs::Add(std::unique_ptr<TSPI>&& spi) { Insert(Count(), std::move(spi)); }

void TSPIs::Insert(int index, std::unique_ptr<TSPI>&& spi) {
    if (index < 0 || index > Count()) RaiseListIndexError(index);
    TSPI* const added = spi.get();
    FList.Insert(index, std::move(spi));
    if (auto* importFilter = dynamic_cast<TInSPI*>(added)) RegisterFormats(*importFilter);
}

void TSPIs::RegisterFormats(TInSPI& spi) {
    const TStringList& patterns = spi.GetExtNames();
    const TStringList& types = spi.GetFileTypes();
    for (int i = 0; i < patterns.Count(); ++i) {
        TGraphicClass graphicClass = gDefaultGraphicClass;  // read afresh: a handler may change it
        const std::string extension = ExtractFileExt(patterns[i]);
        const std::string name = LimitUtf8(extension.empty() ? std::string() : extension.substr(1), kMaxExtensionBytes);
        const std::string& description = types[i];
        if (FOnPictureRegister) FOnPictureRegister(*this, spi, name, description, graphicClass);
        if (graphicClass) TPicture::RegisterFileFormat(name, description, graphicClass);
    }
}

void TSPIs::Delete(int index) {
    const std::unique_ptr<TSPI> gone = FList.Extract(index);
}

void TSPIs::Remove(const TSPI* spi) {
    const int index = IndexOf(spi);
    if (index >= 0) Delete(index);
}

int TSPIs::IndexOf(const TSPI* spi) const {
    for (int i = 0; i < Count(); ++i)
        if (FList.Get(i).get() == spi) return i;
    return -1;
}

int TSPIs::IndexOfSPIName(const std::string& name) const {
    for (int i = 0; i < Count(); ++i)
        if (FList.Get(i)->FileName() == name) return i;
    return -1;
}

void TSPIs::Exchange(int i, int j) { FList.Exchange(i, j); }

void TSPIs::Clear() {
    while (Count() > 0) Delete(0);
}

void TSPIs::Search(const std::string& mask) {
    const size_t folderEnd = mask.find_last_of("\\:/");
    if (folderEnd != std::string::npos) {
        SearchFolder(mask.substr(0, folderEnd + 1), mask.substr(folderEnd + 1));
        return;
    }
    using enum TSPISearchOption;
    if (FSearchOptions.Contains(spsSusieDir)) {
        const std::string folder = ReadSusiePluginPath();
        if (!folder.empty()) SearchFolder(AddBackslash(folder), mask);
    }
    if (FSearchOptions.Contains(spsAppPluginDir))
        SearchFolder(AddBackslash(ExeFolder() + '\\' + kAppPluginFolder), mask);
    if (FSearchOptions.Contains(spsAppDir)) SearchFolder(AddBackslash(ExeFolder()), mask);
    if (FSearchOptions.Contains(spsCurrentDir))
        SearchFolder(AddBackslash(FolderFromCall([](wchar_t* b, UINT n) { return GetCurrentDirectoryW(n, b); })), mask);
    if (FSearchOptions.Contains(spsSystemDir)) {
        const std::string folder = FolderFromCall([](wchar_t* b, UINT n) { return GetSystemDirectoryW(b, n); });
        if (!folder.empty()) SearchFolder(AddBackslash(folder), mask);
    }
    if (FSearchOptions.Contains(spsWindowsDir)) {
        const std::string folder = FolderFromCall([](wchar_t* b, UINT n) { return GetWindowsDirectoryW(b, n); });
        if (!folder.empty()) SearchFolder(AddBackslash(folder), mask);
    }
}

void TSPIs::SearchFolder(const std::string& folder, const std::string& mask) {
    // Every name is gathered, and the enumeration closed, before any library is loaded.
    std::vector<std::string> paths;
    {
        WIN32_FIND_DATAW entry;
        const TFindHandle find(FindFirstFileW(WideFromUtf8(folder + mask).c_str(), &entry));
        if (!find) return;
        do {
            if (entry.dwFileAttributes & kSkippedAttributes) continue;
            std::string path = folder + Utf8FromWide(entry.cFileName);
            if (IndexOfSPIName(path) == -1) paths.push_back(std::move(path));
        } while (FindNextFileW(find.Get(), &entry));
    }

    for (const std::string& path : paths) {
        std::unique_ptr<TSPI> spi;
        std::string refusal;
        try {
            spi = CreateSPI(path, refusal);
        } catch (const ESPIPluginFault& e) {
            // A plug-in that faults while it is being read is skipped like one that cannot be
            // used: one broken file must not stop the search, or the program that runs it.
            refusal = e.Message();
        }
        if (!spi) {
            if (FOnRefuse) FOnRefuse(*this, path, refusal);
            continue;
        }
        TSPI* const wrapper = spi.get();
        try {
            bool accept = true;
            if (FOnSearch) FOnSearch(*this, *wrapper, accept);
            if (accept) Add(std::move(spi));
        } catch (...) {
            // Whatever the handlers or the registration raised: the wrapper goes, also when it
            // was already added, and the search goes on.
            Remove(wrapper);
        }
    }
}

void TSPIs::FindPluginList(const std::vector<TSPIClass>& classes, const std::string& fileName,
                           TList<TSPI*>& list) const {
    const std::string extension = ExtractFileExt(fileName);
    for (const std::unique_ptr<TSPI>& owned : FList) {
        TSPI* const spi = owned.get();
        // An empty class reference stands for no class: it takes no wrapper.
        if (std::none_of(classes.begin(), classes.end(), [&](const TSPIClass& c) { return c && c.IsInstance(spi); }))
            continue;
        const TStringList& patterns = spi->GetExtNames();
        const bool matches = !extension.empty() && std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
                                 return SameTextAscii(ExtractFileExt(p), extension);
                             });
        if (matches)
            list.Insert(0, spi);
        else
            list.Add(spi);
    }
}

void TSPIs::SetDefaultGraphic(TGraphicClass graphicClass) { gDefaultGraphicClass = graphicClass; }

TGraphicClass TSPIs::GetDefaultGraphic() { return gDefaultGraphicClass; }

}  // namespace velmira
