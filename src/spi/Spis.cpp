// The collection: its order, the registration of formats and the search. The folders and the
// files in them come from the platform part, Spis_win.cpp.
#include "Spis.h"

#include <algorithm>
#include <optional>

#include "PeImage.h"
#include "SpisFolders.h"
#if defined(_WIN64)
#include "SpiHelper_win.h"
#endif

namespace velmira {

namespace {

TSPIs* gInstance = nullptr;
TGraphicClass gDefaultGraphicClass;

// The longest extension registered with the picture-format registry, in bytes.
constexpr size_t kMaxExtensionBytes = 255;

// text cut to at most limit bytes, not inside a UTF-8 character.
std::string LimitUtf8(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

// Whether name matches the wildcard mask: "*" any run of characters, "?" any one, ASCII
// letters in either case.
bool MatchesMask(std::string_view name, std::string_view mask) {
    size_t n = 0, m = 0;
    size_t starMask = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && (mask[m] == '?' || SameTextAscii(mask.substr(m, 1), name.substr(n, 1)))) {
            ++m;
            ++n;
        } else if (starMask != std::string_view::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

// The files of folder that match mask, one or several masks separated by ";".
std::vector<std::string> MatchingFileNames(const std::string& folder, const std::string& mask) {
    if (mask.find(';') == std::string::npos) return spi_detail::PluginFileNames(folder, mask);
    std::vector<std::string> masks;
    for (size_t start = 0; start <= mask.size();) {
        const size_t end = std::min(mask.find(';', start), mask.size());
        if (end > start) masks.push_back(mask.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> names;
    for (std::string& name : spi_detail::PluginFileNames(folder, "*"))
        if (std::any_of(masks.begin(), masks.end(), [&](const std::string& m) { return MatchesMask(name, m); }))
            names.push_back(std::move(name));
    return names;
}

#if defined(_WIN64)
// The import filter the program brings, in the plug-in folder beside it: part of the program, so
// it runs in the program's own process.
constexpr char kBundledFilterName[] = "vlmwic.sph";

bool IsBundledFilter(const std::string& path) {
    return SameTextAscii(path, AddBackslash(spi_detail::SearchedFolder(TSPISearchOption::spsAppPluginDir)) + kBundledFilterName);
}
#endif

// The wrapper of the library at path, or null with refusal saying why. The 64-bit program reads
// the file's machine first, before anything of it runs: its own bundled filter loads here, any
// other 64-bit library in the 64-bit helper process and a 32-bit one in the 32-bit helper process;
// anything else is refused with its reason. The 32-bit program loads every plug-in itself and
// leaves the machine to the system's loader.
std::unique_ptr<TSPI> LoadPlugin(const std::string& path, std::string& refusal) {
#if defined(_WIN64)
    std::string reason;
    const std::optional<uint16_t> machine = spi_detail::LibraryMachine(path, reason);
    if (machine == kMachineAmd64)
        return IsBundledFilter(path) ? CreateSPI(path, refusal) : CreateHelperSPI(path, refusal, THelperArch::X64);
    if (machine == kMachineI386) return CreateHelperSPI(path, refusal, THelperArch::X86);
    if (machine) reason = "a library for " + MachineName(*machine) + ", not for x86-64";
    refusal = Format(kSPIFOpenErrorFormat, {path}) + " (" + reason + ")";
    return nullptr;
#else
    return CreateSPI(path, refusal);
#endif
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
    if (FAutoSearch) Search(std::string(kPluginFileMask));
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
#if defined(_WIN64)
    spi_detail::ForgetFailedHelperStart();  // a helper that did not start is tried again once
#endif
    const size_t folderEnd = mask.find_last_of("\\:/");
    if (folderEnd != std::string::npos) {
        SearchFolder(mask.substr(0, folderEnd + 1), mask.substr(folderEnd + 1));
        return;
    }
    using enum TSPISearchOption;
    // In this order. A folder the system cannot name is left out, except the program's and the
    // current one, whose empty name stands for the current directory.
    for (const TSPISearchOption option : {spsSusieDir, spsAppPluginDir, spsAppDir, spsCurrentDir, spsSystemDir, spsWindowsDir}) {
        if (!FSearchOptions.Contains(option)) continue;
        const std::string folder = spi_detail::SearchedFolder(option);
        if (folder.empty() && option != spsAppDir && option != spsCurrentDir) continue;
        SearchFolder(AddBackslash(folder), mask);
    }
}

void TSPIs::SearchFolder(const std::string& folder, const std::string& mask) {
    // Every name is gathered, and the enumeration closed, before any library is loaded.
    std::vector<std::string> paths;
    for (const std::string& name : MatchingFileNames(folder, mask)) {
        std::string path = folder + name;
        if (IndexOfSPIName(path) == -1) paths.push_back(std::move(path));
    }

    for (const std::string& path : paths) {
        std::unique_ptr<TSPI> spi;
        std::string refusal;
        try {
            spi = LoadPlugin(path, refusal);
        } catch (const ESPIPluginFault& e) {
            // A plug-in that faults while it is being read (or whose helper process fails) is
            // skipped like one that cannot be used: one broken file must not stop the search, or
            // the program that runs it.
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
