#include "CliPlugins_win.h"

#include <array>

#include "imagefile/PhotoSource.h"
#include "spi/AnsiText.h"
#include "spi/SpiApi.h"
#if defined(_WIN64)
#include "spi/SpiHelper_win.h"
#endif
#include "spibmp/Spibmp.h"

namespace velmira {

TCliPlugins::TCliPlugins() {
    using enum TSPISearchOption;
    FSPIs.SetSearchOptions({spsSusieDir, spsAppPluginDir, spsAppDir, spsSystemDir, spsWindowsDir});
    FSPIs.SetOnRefuse([this](TSPIs&, const std::string& fileName, const std::string& reason) {
        FRefused.emplace_back(fileName, reason);
    });
}

const TSPIs& TCliPlugins::Searched() const {
    std::call_once(FSearch, [this] {
        try {
            FSPIs.Loaded();
        } catch (...) {
            FSearchError = std::current_exception();
        }
    });
    if (FSearchError) std::rethrow_exception(FSearchError);
    return FSPIs;
}

TPictureSource TCliPlugins::Source() {
    TPictureSource source;
    source.Load = [this](TBitmap& bitmap, const std::string& fileName) {
        Searched();
        TSPIBitmap picture;
        try {
            picture.LoadFromFile(fileName);
        } catch (const EInvalidGraphic& e) {
            if (PluginStopAsked()) throw EAbort("Stopped");
            // Nothing took the file: the message of the formats the tool reads itself, and that
            // no plug-in took it either, in place of the loader's few words without the file.
            if (e.Message() != kUnknownPictureFormatMessage) throw;
            TPhotoFormat format = TPhotoFormat::Unknown;
            try {
                format = SniffPhotoFile(fileName);
            } catch (const Exception&) {
            }
            throw EInvalidGraphic(UnreadableFormatMessage(fileName, format) +
                                  "; no installed plug-in takes it either (velmira-cli --plugins lists them)");
        } catch (const Exception&) {
            // The user's stop answered the plug-in's progress, or ended its helper: abandoned.
            if (PluginStopAsked()) throw EAbort("Stopped");
            throw;
        }
        bitmap = std::move(picture);
    };
    source.ListPlugins = [this](std::ostream& out) { List(out); };
    source.IsPicture = [this](const std::string& fileName) { return IsPicture(fileName); };
#if defined(_WIN64)
    source.AsWorker = [](int worker, const std::function<void()>& work) {
        const THelperWorker helpers(worker);
        work();
    };
#endif
    return source;
}

bool TCliPlugins::IsPicture(const std::string& fileName) const {
    std::array<uint8_t, kIsSupportedBytes> head{};  // zero-filled past a short file's end
    try {
        TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
        file.Read(head.data(), static_cast<int64_t>(head.size()));
    } catch (const Exception&) {
        return false;
    }
    const std::string name = AnsiFileName(fileName);
    const TSPIs& spis = Searched();
    for (int i = 0; i < spis.Count(); ++i) {
        const auto* filter = dynamic_cast<const TInSPI*>(&spis.GetPlugins(i));
        try {
            if (filter && filter->IsSupported(name.c_str(), reinterpret_cast<uintptr_t>(head.data())) != 0) return true;
        } catch (const ESPIPluginFault&) {
            // A plug-in that faults on the file does not take it; the next may.
        }
    }
    return false;
}

void TCliPlugins::List(std::ostream& out) const {
    // One line a plug-in: path, kind (and where it runs when not in this process), then each
    // format as pattern and name.
    Searched();
    for (int i = 0; i < FSPIs.Count(); ++i) {
        const TSPI& spi = FSPIs.GetPlugins(i);
        out << spi.FileName() << ": " << (spi.APIVersion().empty() ? "(no kind)" : spi.APIVersion());
        if (spi.HelperBits() == 32) out << ", 32-bit in helper";
        out << ":";
        const TStringList& patterns = spi.GetExtNames();
        const TStringList& types = spi.GetFileTypes();
        if (patterns.Count() == 0) out << " no formats";
        for (int k = 0; k < patterns.Count(); ++k) out << (k ? ", " : " ") << patterns[k] << " (" << types[k] << ")";
        out << "\n";
    }
    for (const auto& [fileName, reason] : FRefused) out << fileName << ": refused: " << reason << "\n";
    if (FSPIs.Count() == 0 && FRefused.empty()) out << "No plug-ins found.\n";
}

}  // namespace velmira
