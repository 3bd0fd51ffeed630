/*
 * Builds, once per process, the list of picture formats the filter answers for, and serves two
 * questions from it: whether a file's first bytes belong to a listed format, and which extension
 * patterns and names to report. The built-in formats go in first, each with a test function. Then
 * the decoders registered with the Windows Imaging Component are enumerated, and those with a
 * container not yet listed, a free extension and a testable signature are appended up to a limit.
 * The order of the list matters, because FormatInfoText numbers its answers by walking it.
 */
#include "Formats_win.h"

#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>

#include "Com_win.h"
#include "WicPlugin.h"
#include "imagefile/PhotoSource.h"

namespace velmira::wic {

using Microsoft::WRL::ComPtr;

namespace {

// The photo formats by the photo readers' own rule, so that the filter takes for its own every
// file that the readers read (BigTIFF among them), and the console tool's road and the window's
// agree.
template <TPhotoFormat Format>
bool Sniffed(const uint8_t* head, size_t size) {
    // Each format gets its own instance, so that a plain function pointer fits TFormat::Matches.
    return SniffPhotoFormat(head, size) == Format;
}

bool StartsWith(const uint8_t* head, size_t size, const void* bytes, size_t count) {
    return size >= count && std::memcmp(head, bytes, count) == 0;
}

// Reserved 0, type 1 (icon), and at least one image.
bool IsIco(const uint8_t* head, size_t size) {
    // The count is passed because the pattern holds zero bytes, where a string length would stop.
    // Bytes 4 and 5 form the 16-bit image count, so either being non-zero is enough; the size test
    // must come before they are read.
    return StartsWith(head, size, "\0\0\1\0", 4) && size >= 6 && (head[4] | head[5]) != 0;
}

std::vector<TFormat> CommonFormats() {
    std::vector<TFormat> formats;
    // Formats added here leave Signatures empty, so IsKnownHead decides on them by the function
    // alone.
    auto add = [&](const char* typeName, std::vector<std::string> extensions, const GUID& container,
                   bool (*matches)(const uint8_t*, size_t)) {
        TFormat format;
        format.TypeName = typeName;
        format.Extensions = std::move(extensions);
        format.Container = container;
        format.Matches = matches;
        formats.push_back(std::move(format));
    };
    add("PNG picture", {"png"}, GUID_ContainerFormatPng, Sniffed<TPhotoFormat::Png>);
    add("JPEG picture", {"jpg", "jpeg", "jpe", "jfif"}, GUID_ContainerFormatJpeg, Sniffed<TPhotoFormat::Jpeg>);
    add("GIF picture", {"gif"}, GUID_ContainerFormatGif, Sniffed<TPhotoFormat::Gif>);
    add("TIFF picture", {"tif", "tiff"}, GUID_ContainerFormatTiff, Sniffed<TPhotoFormat::Tiff>);
    add("WebP picture", {"webp"}, GUID_ContainerFormatWebp, Sniffed<TPhotoFormat::Webp>);
    add("Icon", {"ico"}, GUID_ContainerFormatIco, IsIco);
    return formats;
}

// Characters outside printable ASCII are dropped, not replaced, so the result can be shorter than
// the text or empty.
std::string AsciiOf(const std::wstring& text) {
    std::string ascii;
    for (wchar_t c : text)
        if (c >= 0x20 && c < 0x7F) ascii += static_cast<char>(c);
    return ascii;
}

// A text of a component's info through its two-call getter.
template <class Getter>
std::wstring ComponentText(Getter get) {
    UINT length = 0;
    // The first call only asks for the length. An empty or implausibly long text counts as none,
    // which callers see as an empty string.
    if (FAILED(get(0, nullptr, &length)) || length == 0 || length > 4096) return {};
    std::wstring text(length, L'\0');
    if (FAILED(get(length, text.data(), &length))) return {};
    // The reported length may include the terminating NUL, so the text is cut at the first one.
    text.resize(wcsnlen(text.c_str(), text.size()));
    return text;
}

// The comparison is exact, so the extension must already be in small letters and without its dot.
bool Listed(const std::vector<TFormat>& formats, const std::string& extension) {
    for (const TFormat& format : formats)
        if (std::find(format.Extensions.begin(), format.Extensions.end(), extension) != format.Extensions.end())
            return true;
    return false;
}

// The decoder's extensions (".dds,.DDS") in small letters, without those already listed.
std::vector<std::string> NewExtensions(IWICBitmapDecoderInfo* info, const std::vector<TFormat>& formats) {
    const std::string all = AsciiOf(
        ComponentText([&](UINT n, wchar_t* text, UINT* actual) { return info->GetFileExtensions(n, text, actual); }));
    std::vector<std::string> extensions;
    size_t start = 0;
    // Takes one piece between commas per round. The last piece has no comma and ends at the text's
    // end, which puts start one past the size and stops the loop. ".dds,.DDS" gives "dds" once,
    // since the second piece is the same after lowering.
    while (start <= all.size() && extensions.size() < kMaxExtensionsPerFormat) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string extension = all.substr(start, end - start);
        if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        // Only short names of letters and digits pass, so no wildcard, semicolon or space can get
        // into the pattern list that FormatInfoText joins.
        const bool plain = !extension.empty() && extension.size() <= 8 &&
                           std::all_of(extension.begin(), extension.end(),
                                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
        if (plain && !Listed(formats, extension) &&
            std::find(extensions.begin(), extensions.end(), extension) == extensions.end())
            extensions.push_back(extension);
        start = end + 1;
    }
    return extensions;
}

// Signatures that can be tested on the first bytes: not anchored at the end of the file, within
// the bytes IsSupported sees, and with at least two whole bytes to compare.
std::vector<TSignature> UsableSignatures(IWICBitmapDecoderInfo* info) {
    UINT count = 0, bytes = 0;
    // The first call gives the byte size of the whole block, records and their data together,
    // which is why the buffer is sized by bytes and not by count.
    if (FAILED(info->GetPatterns(0, nullptr, &count, &bytes)) || count == 0 || bytes == 0 || bytes > 65536) return {};
    std::vector<uint64_t> storage((bytes + 7) / 8);  // aligned for the pattern records
    auto* patterns = reinterpret_cast<WICBitmapPattern*>(storage.data());
    if (FAILED(info->GetPatterns(bytes, patterns, &count, &bytes))) return {};
    std::vector<TSignature> signatures;
    for (UINT i = 0; i < count && signatures.size() < 8; ++i) {
        const WICBitmapPattern& p = patterns[i];
        // The whole pattern must lie inside the head: 4 bytes at position 2044 still fit in 2048,
        // at 2045 they do not.
        if (p.EndOfStream || p.Length == 0 || p.Length > 64 || p.Position.QuadPart + p.Length > kHeadBytes) continue;
        TSignature signature;
        signature.Position = static_cast<uint32_t>(p.Position.QuadPart);
        // Pattern and mask are copied, because the records live only as long as storage. Both get
        // the same length, which SignatureMatches relies on when it indexes them together.
        signature.Pattern.assign(p.Pattern, p.Pattern + p.Length);
        signature.Mask.assign(p.Mask, p.Mask + p.Length);
        if (std::count(signature.Mask.begin(), signature.Mask.end(), 0xFF) < 2) continue;
        signatures.push_back(std::move(signature));
    }
    return signatures;
}

void AddInstalledFormats(std::vector<TFormat>& formats) {
    const size_t common = formats.size();
    TComApartment apartment;
    // On failure here or at the factory only the common formats remain, and that shorter list
    // stands for the rest of the process because Formats keeps its result.
    if (!apartment.Ok()) return;
    ComPtr<IWICImagingFactory> factory = CreateImagingFactory();
    ComPtr<IEnumUnknown> components;
    if (!factory || FAILED(factory->CreateComponentEnumerator(WICDecoder, WICComponentEnumerateDefault, &components)))
        return;
    // Candidates are gathered apart from formats, so the container and extension checks in the
    // loop compare with the common formats alone; clashes between candidates are settled after
    // sorting.
    std::vector<TFormat> found;
    ComPtr<IUnknown> component;
    ULONG fetched = 0;
    // The bound counts every component fetched, including those skipped below.
    for (int seen = 0; seen < 64 && components->Next(1, &component, &fetched) == S_OK && fetched == 1; ++seen) {
        ComPtr<IWICBitmapDecoderInfo> info;
        if (FAILED(component.As(&info))) continue;
        GUID container;
        if (FAILED(info->GetContainerFormat(&container))) continue;
        // Bitmaps are the program's own to read, whatever decoder is installed for them.
        if (container == GUID_ContainerFormatBmp ||
            std::any_of(formats.begin(), formats.end(), [&](const TFormat& f) { return f.Container == container; }))
            continue;
        TFormat format;
        format.Container = container;
        format.Extensions = NewExtensions(info.Get(), formats);
        format.Signatures = UsableSignatures(info.Get());
        // A format needs an extension to be listed and a signature to be recognised. The sort
        // below also reads Extensions[0], so an empty list must not get through.
        if (format.Extensions.empty() || format.Signatures.empty()) continue;
        format.TypeName = AsciiOf(
            ComponentText([&](UINT n, wchar_t* text, UINT* actual) { return info->GetFriendlyName(n, text, actual); }));
        // The suffix is 8 characters long, so "DDS Decoder" becomes "DDS".
        if (format.TypeName.size() > 8 && format.TypeName.ends_with(" Decoder"))
            format.TypeName.resize(format.TypeName.size() - 8);
        if (format.TypeName.empty() || format.TypeName.size() > 64) format.TypeName = "Picture";
        found.push_back(std::move(format));
    }
    // Enumeration order is the registry's; sorted, the list is the same on every run.
    std::sort(found.begin(), found.end(),
              [](const TFormat& a, const TFormat& b) { return a.Extensions[0] < b.Extensions[0]; });
    for (TFormat& format : found) {
        // The limit counts formats, not extensions, and only those added after the common ones.
        if (formats.size() >= common + kMaxOtherFormats) break;
        // Two decoders may claim the same extension; the first one keeps it.
        std::erase_if(format.Extensions, [&](const std::string& e) { return Listed(formats, e); });
        if (!format.Extensions.empty()) formats.push_back(std::move(format));
    }
}

std::vector<TFormat> AllFormats() {
    std::vector<TFormat> formats = CommonFormats();
    AddInstalledFormats(formats);
    return formats;
}

bool SignatureMatches(const TSignature& signature, const uint8_t* head, size_t size) {
    // Position is compared first so that the subtraction cannot wrap below zero on a short head.
    if (signature.Position > size || size - signature.Position < signature.Pattern.size()) return false;
    // Both sides are masked, so a zero mask byte accepts whatever the file holds there.
    for (size_t i = 0; i < signature.Pattern.size(); ++i)
        if ((head[signature.Position + i] & signature.Mask[i]) != (signature.Pattern[i] & signature.Mask[i]))
            return false;
    return true;
}

}  // namespace

const std::vector<TFormat>& Formats() {
    // A function-local static is initialised by one thread while others wait. If building throws,
    // the next call tries again.
    static const std::vector<TFormat> formats = AllFormats();
    return formats;
}

bool IsKnownHead(const uint8_t* head, size_t size) {
    for (const TFormat& format : Formats()) {
        if (format.Matches && format.Matches(head, size)) return true;
        for (const TSignature& signature : format.Signatures)
            if (SignatureMatches(signature, head, size)) return true;
    }
    return false;
}

bool FormatInfoText(int infoNo, size_t maxChars, std::string& text) {
    if (infoNo < 2) return false;
    // Even numbers ask for a pattern and odd ones for its name: 2 and 3 give pair 0, 4 and 5 pair
    // 1.
    const int pair = (infoNo - 2) / 2;
    const bool pattern = infoNo % 2 == 0;
    text.clear();
    if (pair == 0) {
        if (!pattern) {
            text = "Pictures";
            return true;
        }
        for (const TFormat& format : Formats())
            for (const std::string& extension : format.Extensions) {
                const std::string one = (text.empty() ? "*." : ";*.") + extension;
                // Stops at the first pattern that does not fit, even if a later one is shorter.
                // With maxChars 11 the result is "*.png;*.jpg".
                if (text.size() + one.size() > maxChars) return !text.empty();
                text += one;
            }
        return !text.empty();
    }
    // Counts extensions across all formats, so one format can fill several pairs. Number 8 gives
    // pair 3 and k = 2, the third extension: "*.jpeg", and 9 gives "JPEG picture".
    int k = pair - 1;
    for (const TFormat& format : Formats())
        for (const std::string& extension : format.Extensions)
            if (k-- == 0) {
                text = pattern ? "*." + extension : format.TypeName;
                return true;
            }
    return false;
}

}  // namespace velmira::wic
