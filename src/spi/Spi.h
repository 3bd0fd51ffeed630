// One wrapper object per loaded plug-in library: TSPI loads it and reads its kind and formats,
// TInSPI adds the import filter's entry points, TAmSPI and TXnSPI mark the other two kinds.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "PluginGuard.h"
#include "SpiApi.h"
#include "WinHandles.h"
#include "base/ClassRef.h"
#include "base/Classes.h"
#include "base/SysUtils.h"

namespace velmira {

// The library cannot be loaded.
class ESPIFOpenErrorSPI : public Exception {
public:
    using Exception::Exception;
};
// The library lacks an entry point its kind requires.
class ESPIInvalidSPI : public Exception {
public:
    using Exception::Exception;
};
// A call was made to an entry point the library lacks.
class ESPIInvalidAPI : public Exception {
public:
    using Exception::Exception;
};
// A second plug-in collection was created.
class ESPIDupCreateSPIs : public Exception {
public:
    using Exception::Exception;
};

inline constexpr std::string_view kSPIFOpenErrorFormat = "%s:Susie Pluginがロードできませんでした";  // file name
inline constexpr std::string_view kSPIInvalidSPIFormat = "%s:認識できないSusie Pluginです";  // library path
inline constexpr std::string_view kSPIInvalidAPIFormat =
    "%sは[%s]では使えないSusie Plugin APIです";  // entry point, library path
inline constexpr std::string_view kSPIDupCreateSPIsMessage = "TSPIs は複数生成できません";

// The most formats taken from one plug-in. A plug-in lists its formats until an info number
// gives nothing; one that never stops would otherwise hold the search for ever and fill memory.
// Real plug-ins list a handful; 1024 pairs of at most 256 bytes each stay well under 1 MiB.
inline constexpr int kMaxFormats = 1024;

// What a plug-in says of itself: the texts of its info numbers, as UTF-8.
struct TSPIDescription {
    std::string FileName;
    std::string APIVersion;
    std::string PluginName;
    TStringList ExtNames;
    TStringList FileTypes;
    int HelperBits = 32;  // the architecture of the helper process that holds the plug-in
};

class TSPI {
public:
    // Loads the library and reads its kind, description and formats. Raises ESPIFOpenErrorSPI
    // when it cannot be loaded and ESPIInvalidSPI when it has no GetPluginInfo; a fault inside
    // the plug-in raises ESPIPluginFault. Whatever was acquired is released on the way out.
    explicit TSPI(const std::string& fileName);
    // A plug-in that another process holds (a helper process): this object loads nothing and
    // answers GetPluginInfo from the description.
    explicit TSPI(TSPIDescription description);
    virtual ~TSPI();
    TSPI(const TSPI&) = delete;
    TSPI& operator=(const TSPI&) = delete;

    // Extension patterns (info numbers 2, 4, 6, ...) and the matching file-type names
    // (3, 5, 7, ...); both lists have the same length.
    const TStringList& GetExtNames() const { return FExtNames; }
    const TStringList& GetFileTypes() const { return FFileTypes; }

    int GetPluginInfo(int infoNo, char* buffer, int bufferLength) const;

    // The library, when it is loaded in this process; null for one that the helper holds.
    HMODULE Handle() const { return FHandle.Handle(); }
    // Whether the plug-in runs in a helper process instead of this one, and that helper's
    // architecture (32 or 64); 0 for one in this process.
    bool RunsInHelper() const { return FHelperBits != 0; }
    int HelperBits() const { return FHelperBits; }
    // The library's full path as the system reports it, or the name it was opened by.
    const std::string& FileName() const { return FFileName; }
    // The interface kind ("00IN", "00AM", "00XN" or anything else); empty when none was given.
    const std::string& APIVersion() const { return FAPIVersion; }
    const std::string& PluginName() const { return FPluginName; }

protected:
    // The entry point's address; raises ESPIInvalidSPI when a required one is missing.
    template <class Proc>
    Proc Lookup(const TEntryPoint<Proc>& entry) const {
        const FARPROC address = FHandle.Proc(entry.Name);
        if (!address && entry.Need != TEntryNeed::Optional) throw ESPIInvalidSPI(kSPIInvalidSPIFormat, {FFileName});
        return std::bit_cast<Proc>(address);
    }

    // Passes args unchanged to proc and returns its result unchanged; raises ESPIInvalidAPI,
    // calling nothing, when the library lacks the entry point. Plug-ins promise nothing about
    // threads: the calls into one library are made one at a time, those into different libraries
    // at once.
    template <class Proc, class... Args>
    auto Forward(const TEntryPoint<Proc>& entry, Proc proc, Args... args) const {
        if (!proc) throw ESPIInvalidAPI(kSPIInvalidAPIFormat, {entry.Name, FFileName});
        const std::lock_guard<std::mutex> oneAtATime(FCallLock);
        return CallPlugin(entry.Name, FFileName, proc, args...);
    }

private:
    // The text of an info number, or none when the plug-in gives nothing for it.
    std::optional<std::string> InfoText(int infoNo) const;
    int DescribedInfo(int infoNo, char* buffer, int bufferLength) const;

    TModule FHandle;  // declared first: the library is released after everything else
    std::string FFileName;
    std::string FAPIVersion;
    std::string FPluginName;
    TStringList FExtNames;
    TStringList FFileTypes;
    TGetPluginInfoProc FGetPluginInfo = nullptr;
    int FHelperBits = 0;
    mutable std::mutex FCallLock;  // held through each call into the library
};

// An import filter: a plug-in of kind "00IN" with IsSupported, GetPictureInfo and GetPicture,
// and GetPreview if it has one.
// The entry points behave as the plug-in's own; a plug-in in the helper process (a derived
// class) answers them from there, its blocks handed over as local-memory blocks of this process.
class TInSPI : public TSPI {
public:
    explicit TInSPI(const std::string& fileName);
    ~TInSPI() override;

    virtual int GetPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo& info) const;
    virtual int IsSupported(const char* fileName, uintptr_t data) const;
    virtual int GetPicture(const char* buffer, intptr_t length, int flag, HLOCAL& bitmapInfo, HLOCAL& bits,
                           TProgressCallback progress, intptr_t progressData) const;
    virtual int GetPreview(const char* buffer, intptr_t length, int flag, HLOCAL& bitmapInfo, HLOCAL& bits,
                           TProgressCallback progress, intptr_t progressData) const;

    // GetPicture of data in memory, its two blocks handed to take while they are valid: not
    // called when the result is not 0, or when the blocks are not a decode's (the caller declines
    // the picture then, as with no blocks). A plug-in in a helper process hands over a view of the
    // blocks where the helper left them, with no copy of its own. Spendable: the bits are a block
    // of this process's that is freed after take returns, so take may let go of the pages it has
    // read (their contents are then lost), as a reader that copies the picture does to keep the
    // memory of one picture rather than two; a helper's view is not spendable.
    using TTakeBlocks =
        std::function<void(std::span<const uint8_t> info, std::span<const uint8_t> bits, bool spendable)>;
    virtual int GetPictureBlocks(const char* buffer, intptr_t length, TProgressCallback progress,
                                 intptr_t progressData, const TTakeBlocks& take) const;

protected:
    // An import filter that the helper process holds.
    explicit TInSPI(TSPIDescription description) : TSPI(std::move(description)) {}

private:
    TGetPictureInfoProc FGetPictureInfo = nullptr;
    TIsSupportedProc FIsSupported = nullptr;
    TGetPictureProc FGetPicture = nullptr;
    TGetPictureProc FGetPreview = nullptr;  // may be null
};

// An archive plug-in (kind "00AM"); the host uses only GetPluginInfo.
class TAmSPI : public TSPI {
public:
    using TSPI::TSPI;
};

// An export plug-in (kind "00XN"); the host uses only GetPluginInfo.
class TXnSPI : public TSPI {
public:
    using TSPI::TSPI;
};

// The text of GetPictureInfo's handle (TPictureInfo::HInfo) as UTF-8: up to its first NUL, or
// all of the block when it has none. The handle is handed over: it is freed however this ends.
std::string TakePictureText(HLOCAL handle);

namespace spi_detail {
// The same with the conversion from the ANSI code page given.
std::string TakePictureText(HLOCAL handle, std::string (*convert)(std::string_view));
}  // namespace spi_detail

// The user's stop of a run (Ctrl+C in the console tool): once *stop is true, a plug-in's next
// progress call is answered "stop", and a call in a helper process that does not return within a
// second of it ends that helper. Null (the default) watches nothing.
void SetPluginStop(const std::atomic<bool>* stop);
bool PluginStopAsked();
// Whether a stop is watched at all.
bool PluginStopWatched();

// A wrapper class: Create(fileName) builds a wrapper of that class.
using TSPIClass = TClassRef<TSPI, const std::string&>;

// Wraps the library in the class its kind calls for. Null when the file cannot be loaded or
// lacks an entry point its kind requires; other errors (a fault inside the plug-in) are raised.
std::unique_ptr<TSPI> CreateSPI(const std::string& fileName);
// The same; when the result is null, refusal says why, with the system's reason when the library
// cannot be loaded.
std::unique_ptr<TSPI> CreateSPI(const std::string& fileName, std::string& refusal);

}  // namespace velmira
