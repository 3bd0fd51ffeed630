// The plug-in collection: finds plug-in libraries in a set of folders, owns one wrapper per
// library, registers the import filters' formats with the picture-format registry and tells
// the picture loader which plug-ins may read a file.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Spi.h"
#include "base/Classes.h"
#include "base/Graphics.h"

namespace velmira {

// The folders a search may visit; the value is the option's bit in TSPISearchOptions.
enum class TSPISearchOption : uint8_t {
    spsSusieDir,      // the folder named by the Susie viewer's registry setting
    spsAppDir,        // the folder of the program's executable
    spsCurrentDir,    // the current directory
    spsSystemDir,     // the system directory
    spsWindowsDir,    // the Windows directory
    spsAppPluginDir,  // the folder "SusiePlugin" in the folder of the program's executable
};

// A set of TSPISearchOption, held in one byte (bit n = option n).
class TSPISearchOptions {
public:
    constexpr TSPISearchOptions() = default;
    constexpr TSPISearchOptions(std::initializer_list<TSPISearchOption> options) {
        for (TSPISearchOption option : options) Include(option);
    }
    static constexpr TSPISearchOptions FromBits(uint8_t bits) {
        TSPISearchOptions options;
        options.FBits = bits;
        return options;
    }
    constexpr uint8_t Bits() const { return FBits; }
    constexpr bool Contains(TSPISearchOption option) const { return (FBits & Bit(option)) != 0; }
    constexpr void Include(TSPISearchOption option) { FBits = static_cast<uint8_t>(FBits | Bit(option)); }
    constexpr void Exclude(TSPISearchOption option) { FBits = static_cast<uint8_t>(FBits & ~Bit(option)); }
    friend constexpr bool operator==(TSPISearchOptions, TSPISearchOptions) = default;

private:
    static constexpr uint8_t Bit(TSPISearchOption option) {
        return static_cast<uint8_t>(1u << static_cast<unsigned>(option));
    }
    uint8_t FBits = 0;
};

class TSPIs;

// Called for every wrapper a search makes; setting accept to false drops it.
using TSPISearchEvent = std::function<void(TSPIs& sender, TSPI& spi, bool& accept)>;
// Called for every format of an import filter before it is registered; the handler may replace
// graphicClass, or clear it to leave that format unregistered.
using TSPIPictureRegisterEvent =
    std::function<void(TSPIs& sender, TInSPI& spi, const std::string& extension,
                       const std::string& description, TGraphicClass& graphicClass)>;

// Called for every file a search finds but cannot use as a plug-in, with the reason.
using TSPIRefuseEvent = std::function<void(TSPIs& sender, const std::string& fileName, const std::string& reason)>;

class TSPIs {
public:
    // Becomes the program's one collection; raises ESPIDupCreateSPIs when one exists already,
    // which then stays in force.
    TSPIs();
    ~TSPIs();
    TSPIs(const TSPIs&) = delete;
    TSPIs& operator=(const TSPIs&) = delete;

    // Called once the settings are in place: searches for kPluginFileMask when AutoSearch is on.
    void Loaded();

    bool AutoSearch() const { return FAutoSearch; }
    void SetAutoSearch(bool value) { FAutoSearch = value; }
    TSPISearchOptions SearchOptions() const { return FSearchOptions; }
    void SetSearchOptions(TSPISearchOptions value) { FSearchOptions = value; }
    const TSPISearchEvent& OnSearch() const { return FOnSearch; }
    void SetOnSearch(TSPISearchEvent handler) { FOnSearch = std::move(handler); }
    const TSPIPictureRegisterEvent& OnPictureRegister() const { return FOnPictureRegister; }
    void SetOnPictureRegister(TSPIPictureRegisterEvent handler) { FOnPictureRegister = std::move(handler); }
    void SetOnRefuse(TSPIRefuseEvent handler) { FOnRefuse = std::move(handler); }

    int Count() const { return FList.Count(); }
    // Raises EListError for an index outside 0 .. Count()-1.
    TSPI& GetPlugins(int index) const { return *FList.Get(index); }
    void Add(std::unique_ptr<TSPI>&& spi);
    // Puts spi at index, takes it over and registers its formats. A bad index raises EListError
    // before anything changes: spi stays with the caller and nothing is registered. An error of
    // the registration leaves spi in the collection.
    void Insert(int index, std::unique_ptr<TSPI>&& spi);
    // Destroys the wrapper at index, which releases its library.
    void Delete(int index);
    void Remove(const TSPI* spi);
    int IndexOf(const TSPI* spi) const;
    // The first wrapper whose FileName() is name, exactly; -1 when none.
    int IndexOfSPIName(const std::string& name) const;
    void Exchange(int i, int j);
    void Clear();

    // Finds plug-in files matching mask and adds the ones that wrap and are accepted. A mask
    // with a folder searches that folder only; otherwise the folders of SearchOptions, in this
    // order: Susie, application plug-in folder, application, current, system, Windows. Several
    // masks are separated by ";" (a folder only before the first); a file matching any of them
    // is taken, in the order the system lists the folder. The 64-bit program reads each file's
    // machine from its header first and loads only x86-64 libraries: any other is refused with
    // its reason before anything of it runs.
    void Search(const std::string& mask);

    // Adds to list every wrapper that is of one of classes (descendants count): those with an
    // extension pattern whose extension is that of fileName (letters in any case) go to the
    // front, the likeliest first; the others go to the end.
    void FindPluginList(const std::vector<TSPIClass>& classes, const std::string& fileName,
                        TList<TSPI*>& list) const;

    // The graphic class the formats of import filters are registered with; none at first.
    static void SetDefaultGraphic(TGraphicClass graphicClass);
    static TGraphicClass GetDefaultGraphic();

private:
    void SearchFolder(const std::string& folder, const std::string& mask);
    void RegisterFormats(TInSPI& spi);

    TList<std::unique_ptr<TSPI>> FList;
    TSPISearchOptions FSearchOptions{TSPISearchOption::spsSusieDir, TSPISearchOption::spsAppDir};
    TSPISearchEvent FOnSearch;
    TSPIPictureRegisterEvent FOnPictureRegister;
    TSPIRefuseEvent FOnRefuse;
    bool FAutoSearch = true;
};

// The program's collection, or null when none exists.
TSPIs* SusiePlugins();

// folder with a "\" appended, unless it is empty or ends in one already.
std::string AddBackslash(const std::string& folder);

// Where the Susie viewer's plug-ins live: the registry key under HKEY_CURRENT_USER and its value.
inline constexpr wchar_t kSusiePluginKey[] = L"Software\\Morvaine\\Susie\\Plug-in";
inline constexpr wchar_t kSusiePluginPathValue[] = L"Path";
// The plug-in files a collection looks for when it is loaded. 64-bit plug-ins are usually named
// "*.sph"; the 64-bit program takes both names.
inline constexpr std::string_view kPluginFileMask = sizeof(void*) == 8 ? "*.spi;*.sph" : "*.spi";
// The folder inside the program's folder that spsAppPluginDir names.
inline constexpr char kAppPluginFolder[] = "SusiePlugin";

}  // namespace velmira
