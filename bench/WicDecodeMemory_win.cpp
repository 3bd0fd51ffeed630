// The bundled import filter's decode of one large picture: its time and its memory, against the
// system's decoder alone measured in the same run. The decoder alone copies the whole picture
// into one buffer of the bitmap's size: what any reader of that decoder pays at least (its own
// buffer, where it keeps one, and the picture). Memory is the process's peak working set above
// its working set just before the call, as a multiple of the 24-bit bitmap handed over; a thread
// samples the working set every millisecond, so a peak shorter than that may pass unseen. Time
// is given on the clock and as the processor time of the decoding thread.
//
//   velmira_wic_memory PICTURE PLUGIN [OTHER_PLUGIN ...] [--runs=N]
// Each plug-in is loaded under its own path (give another build's filter a name of its own);
// the runs go round the decoder and the plug-ins in turn, and the medians are printed, then each
// plug-in's time and peak as ratios to the decoder's and to the first plug-in's. A decode that
// fails (a small file that declares a huge picture, say) is measured all the same and marked so;
// the ratios to the decoder are left out when the decoder alone fails.
#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "PeakMemory.h"
#include "spi/Spis.h"

namespace {

using Microsoft::WRL::ComPtr;
using velmira::bench::CurrentMemoryBytes;

// The processor time of the calling thread, which does the decoding: on a busy machine it varies
// less than the time on the clock.
double ThreadSeconds() {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return double((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) * 1e-7;  // in units of 100 ns
    };
    return seconds(kernel) + seconds(user);
}

double Now() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return double(count.QuadPart) / double(frequency.QuadPart);
}

// The highest working set seen while it runs.
class TPeakSampler {
public:
    TPeakSampler() : FPeak(CurrentMemoryBytes()), FThread([this] {
        while (!FStop) {
            FPeak = std::max<int64_t>(FPeak, CurrentMemoryBytes());
            Sleep(1);
        }
    }) {}
    ~TPeakSampler() { Stop(); }
    int64_t Stop() {
        if (FThread.joinable()) {
            FStop = true;
            FThread.join();
            FPeak = std::max<int64_t>(FPeak, CurrentMemoryBytes());
        }
        return FPeak;
    }

private:
    std::atomic<bool> FStop{false};
    std::atomic<int64_t> FPeak;
    std::thread FThread;
};

struct TMeasure {
    double Seconds = 0;
    double ThreadSeconds = 0;
    int64_t PeakAboveRest = 0;
    bool Decoded = true;
};

int __stdcall KeepGoing(int, int, intptr_t) { return 0; }

struct TPictureSize {
    UINT Width = 0, Height = 0;
    uint64_t Stride() const { return (uint64_t{Width} * 3 + 3) & ~uint64_t{3}; }
    uint64_t Bytes() const { return Stride() * Height; }
};

// The system's decoder alone: the whole picture at 24 bits into one buffer.
bool DecodeAlone(const std::vector<char>& bytes, TPictureSize& picture) {
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))) ||
        FAILED(factory->CreateStream(&stream)) ||
        FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                            static_cast<DWORD>(bytes.size()))) ||
        FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) ||
        FAILED(decoder->GetFrame(0, &frame)) || FAILED(frame->GetSize(&picture.Width, &picture.Height)) ||
        FAILED(factory->CreateFormatConverter(&converter)) ||
        FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return false;
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(picture.Bytes());
    } catch (const std::bad_alloc&) {
        return false;
    }
    const WICRect rect{0, 0, static_cast<INT>(picture.Width), static_cast<INT>(picture.Height)};
    return SUCCEEDED(converter->CopyPixels(&rect, static_cast<UINT>(picture.Stride()),
                                           static_cast<UINT>(pixels.size()), pixels.data()));
}

bool DecodeThrough(const velmira::TInSPI& filter, const std::vector<char>& bytes) {
    HLOCAL info = nullptr, bits = nullptr;
    if (filter.GetPicture(bytes.data(), static_cast<intptr_t>(bytes.size()), 1, info, bits, KeepGoing, 0) != 0)
        return false;
    LocalFree(info);
    LocalFree(bits);
    return true;
}

template <class Body>
TMeasure Measure(Body body) {
    TMeasure measure;
    const int64_t rest = CurrentMemoryBytes();
    TPeakSampler sampler;
    const double start = Now(), startThread = ThreadSeconds();
    measure.Decoded = body();
    measure.Seconds = Now() - start;
    measure.ThreadSeconds = ThreadSeconds() - startThread;
    measure.PeakAboveRest = sampler.Stop() - rest;
    return measure;
}

TMeasure Median(std::vector<TMeasure> runs) {
    auto middle = [&](auto key) {
        std::vector<double> values;
        for (const TMeasure& m : runs) values.push_back(key(m));
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {middle([](const TMeasure& m) { return m.Seconds; }),
            middle([](const TMeasure& m) { return m.ThreadSeconds; }),
            static_cast<int64_t>(middle([](const TMeasure& m) { return double(m.PeakAboveRest); })),
            std::all_of(runs.begin(), runs.end(), [](const TMeasure& m) { return m.Decoded; })};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmira;
    std::vector<std::string> paths;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(arg.c_str() + 7));
        else paths.push_back(arg);
    }
    if (paths.size() < 2) {
        std::fprintf(stderr, "usage: velmira_wic_memory PICTURE PLUGIN [OTHER_PLUGIN ...] [--runs=N]\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<char> bytes;
    if (FILE* file = std::fopen(paths[0].c_str(), "rb")) {
        char chunk[1 << 16];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(file);
    }
    if (bytes.empty()) {
        std::fprintf(stderr, "cannot read %s\n", paths[0].c_str());
        return 1;
    }
    std::vector<std::unique_ptr<TSPI>> plugins;
    for (size_t i = 1; i < paths.size(); ++i) {
        plugins.push_back(CreateSPI(paths[i]));
        if (!dynamic_cast<const TInSPI*>(plugins.back().get())) {
            std::fprintf(stderr, "%s is no import filter\n", paths[i].c_str());
            return 1;
        }
    }

    TPictureSize picture;
    std::vector<std::vector<TMeasure>> measures(plugins.size() + 1);
    for (int run = 0; run < runs; ++run) {
        measures[0].push_back(Measure([&] { return DecodeAlone(bytes, picture); }));
        for (size_t i = 0; i < plugins.size(); ++i)
            measures[i + 1].push_back(
                Measure([&] { return DecodeThrough(dynamic_cast<const TInSPI&>(*plugins[i]), bytes); }));
    }

    if (picture.Width == 0) {
        // The decoder alone gave no size: the one the first plug-in reports.
        velmira::TPictureInfo info{};
        if (dynamic_cast<const TInSPI&>(*plugins[0]).GetPictureInfo(bytes.data(), static_cast<intptr_t>(bytes.size()),
                                                                   1, info) == 0) {
            picture.Width = static_cast<UINT>(info.Width), picture.Height = static_cast<UINT>(info.Height);
            if (info.HInfo) LocalFree(info.HInfo);
        }
    }
    const double mib = 1 << 20, bitmap = double(std::max<uint64_t>(picture.Bytes(), 1));
    std::printf("%s: %u x %u, the 24-bit bitmap %.1f MiB; median of %d runs each\n\n", paths[0].c_str(),
                picture.Width, picture.Height, bitmap / mib, runs);
    std::printf("%-44s %8s %8s %10s %14s %12s %11s %11s\n", "", "time s", "cpu s", "peak MiB", "peak / bitmap",
                "time / dec.", "cpu / dec.", "peak / dec.");
    const TMeasure decoder = Median(measures[0]);
    for (size_t i = 0; i < measures.size(); ++i) {
        const TMeasure m = Median(measures[i]);
        std::string name = i == 0 ? "the system's decoder alone" : paths[i];
        if (!m.Decoded) name += " (failed)";
        std::printf("%-44s %8.3f %8.3f %10.1f %14.3f", name.c_str(), m.Seconds, m.ThreadSeconds, m.PeakAboveRest / mib,
                    m.PeakAboveRest / bitmap);
        if (decoder.Decoded)
            std::printf(" %12.3f %11.3f %11.3f", m.Seconds / decoder.Seconds, m.ThreadSeconds / decoder.ThreadSeconds,
                        double(m.PeakAboveRest) / double(decoder.PeakAboveRest));
        std::printf("\n");
    }
    if (measures.size() > 2) {
        const TMeasure first = Median(measures[1]);
        std::printf("\nagainst %s:\n", paths[1].c_str());
        for (size_t i = 2; i < measures.size(); ++i) {
            const TMeasure m = Median(measures[i]);
            std::printf("  %s: time %.3f, cpu %.3f, peak %.3f\n", paths[i].c_str(), m.Seconds / first.Seconds,
                        m.ThreadSeconds / first.ThreadSeconds,
                        double(m.PeakAboveRest) / double(std::max<int64_t>(first.PeakAboveRest, 1)));
        }
    }
    plugins.clear();
    CoUninitialize();
    return 0;
}
