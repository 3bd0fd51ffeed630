// The PNG and JPEG encoders of the Windows Imaging Component.
#include <objbase.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ImageWriter.h"
#include "base/ComApartment_win.h"
#include "base/Classes.h"

namespace velmira {

namespace {

using Microsoft::WRL::ComPtr;


// The encoder's view of our stream: writes and seeks go to it; its exceptions are kept for the
// caller and the encoder gets an error code, as no exception may cross a COM call.
class TStreamAdapter final : public IStream {
public:
    // The stream is borrowed: it has to outlive every reference to the adapter, and releasing the
    // last one leaves it open.
    explicit TStreamAdapter(TStream& stream) : FStream(stream) {}
    std::exception_ptr Error() const { return FError; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(ISequentialStream) || iid == __uuidof(IStream)) {
            *object = static_cast<IStream*>(this);
            // The caller receives a reference of its own and has to release it.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&FReferences)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&FReferences);
        // The count is read from left, not from the member, since the object may be gone after
        // this line.
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* done) override {
        return Guarded([&] {
            const int64_t got = FStream.Read(buffer, count);
            if (done) *done = static_cast<ULONG>(got);
            // A short read is a success in COM terms, told apart by S_FALSE and the count in done.
            return got == count ? S_OK : S_FALSE;
        });
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* done) override {
        // Cleared first, so that a write that raises reports no bytes; the full count is stored
        // only once WriteBuffer has returned.
        if (done) *done = 0;
        return Guarded([&] {
            FStream.WriteBuffer(buffer, count);
            if (done) *done = count;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        const TSeekOrigin from = origin == STREAM_SEEK_SET   ? TSeekOrigin::soBeginning
                                 : origin == STREAM_SEEK_CUR ? TSeekOrigin::soCurrent
                                                             : TSeekOrigin::soEnd;
        return Guarded([&] {
            const int64_t now = FStream.Seek(move.QuadPart, from);
            if (position) position->QuadPart = static_cast<ULONGLONG>(now);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (!stat) return E_POINTER;
        *stat = {};
        // Type and size are the only fields filled; the name stays null, so the caller has no
        // string to free.
        stat->type = STGTY_STREAM;
        return Guarded([&] {
            stat->cbSize.QuadPart = static_cast<ULONGLONG>(FStream.Size());
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    // There is nothing to flush, as each Write has already gone to the stream.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    // Private, so that the object can end only through Release and cannot be placed on the stack.
    ~TStreamAdapter() = default;

    // Runs one stream operation and turns anything it throws into a failure code. Every method
    // that touches the stream goes through here.
    template <class F>
    HRESULT Guarded(F&& call) noexcept {
        try {
            return call();
        } catch (...) {
            // The first exception is kept, because the encoder may go on calling after a failure
            // and later errors would hide the cause.
            if (!FError) FError = std::current_exception();
            return STG_E_WRITEFAULT;
        }
    }

    TStream& FStream;
    std::exception_ptr FError;
    // Starts at one: the creator's reference, which TAdapterReference gives back.
    LONG FReferences = 1;
};

// Releases the adapter's first reference whatever happens; the encoder holds its own meanwhile.
struct TAdapterReference {
    TStreamAdapter* Adapter;
    ~TAdapterReference() { Adapter->Release(); }
};

// Rows handed over per call of WritePixels: enough to keep the calls few, few enough to keep the
// buffer small whatever the width.
constexpr size_t kBlockBytes = size_t{256} << 10;

// The settings one container's frame is given, as property-bag options; a setting the encoder
// does not know is left to it (Wine's JPEG encoder, for one, takes neither of these).
void SetFrameOptions(const GUID& container, IPropertyBag2* options) {
    // PNG frames keep the encoder's defaults, as does a frame that came without a property bag.
    if (!options || container != GUID_ContainerFormatJpeg) return;
    struct TOption {
        const wchar_t* name;
        VARIANT value;
    };
    TOption settings[2] = {{L"ImageQuality", {}}, {L"JpegYCrCbSubsampling", {}}};
    settings[0].value.vt = VT_R4;
    // The encoder takes quality as a fraction from 0 to 1, so 92 becomes 0.92.
    settings[0].value.fltVal = kJpegQuality / 100.0f;
    settings[1].value.vt = VT_UI1;
    settings[1].value.bVal = WICJpegYCrCbSubsampling444;
    for (TOption& option : settings) {
        PROPBAG2 name{};
        name.pstrName = const_cast<wchar_t*>(option.name);
        // The result is ignored on purpose: an option that is refused must not stop the file from
        // being written.
        options->Write(1, &name, &option.value);
    }
}

// Writes the picture through the encoder of one container; what names the format in messages.
void WriteRows(const GUID& container, const char* what, TStream& stream, int width, int height,
               const TRowSource& rows) {
    // The upper bound keeps the bytes of one row, width × 3, within a signed 32-bit number, so the
    // casts to UINT further down lose nothing.
    if (width <= 0 || height <= 0 || width > 0x7FFFFFFF / 3)
        throw EInvalidGraphicOperation("A %s file cannot hold a picture of %d × %d pixels",
                                       {what, std::to_string(width), std::to_string(height)});
    // Declared before every COM pointer, so it is destroyed last and COM stays up until they have
    // all been released.
    const TComApartment apartment;
    if (!apartment.Ok())
        throw EWriteError("The %s encoder is not available: COM could not be started", {what});
    const TAdapterReference target{new TStreamAdapter(stream)};
    HRESULT failure = S_OK;
    // Keeps the first failure and returns false from then on, so the chained calls below stop at
    // the first one that fails and the code reported is the one that caused it.
    const auto check = [&](HRESULT result) {
        if (FAILED(result) && SUCCEEDED(failure)) failure = result;
        return SUCCEEDED(failure);
    };
    {
        // The inner block releases the encoder and its frame before the adapter's error is read.
        // An exception from rows is not caught here: it unwinds through the same releases and
        // reaches the caller unchanged.
        ComPtr<IWICImagingFactory> factory;
        ComPtr<IWICBitmapEncoder> encoder;
        ComPtr<IWICBitmapFrameEncode> frame;
        ComPtr<IPropertyBag2> options;
        WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
        if (check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))) &&
            check(factory->CreateEncoder(container, nullptr, &encoder)) &&
            check(encoder->Initialize(target.Adapter, WICBitmapEncoderNoCache)) &&
            check(encoder->CreateNewFrame(&frame, &options))) {
            // The options have to be in the bag before the frame's Initialize, which reads them.
            SetFrameOptions(container, options.Get());
            if (check(frame->Initialize(options.Get())) &&
                check(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height))) &&
                check(frame->SetPixelFormat(&format))) {
                // SetPixelFormat may succeed yet put the nearest format it supports into format.
                // The rows are always blue, green, red, so any other layout would be misread and
                // counts as a failure.
                if (format != GUID_WICPixelFormat24bppBGR) check(WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
                const size_t rowBytes = static_cast<size_t>(width) * 3;
                // A width of 1000 gives 3000 bytes a row and 87 rows, cut to 64; a width of 4000
                // gives 21; a width of 100000 gives 0, raised to 1 so that the loop still
                // advances.
                const int rowsAtOnce = static_cast<int>(std::clamp<size_t>(kBlockBytes / rowBytes, 1, 64));
                std::vector<uint8_t> block(rowBytes * static_cast<size_t>(rowsAtOnce));
                for (int y = 0; y < height && SUCCEEDED(failure);) {
                    const int count = std::min(rowsAtOnce, height - y);
                    // Here y advances together with i, so rows are asked for in order from the top
                    // and the outer loop needs no step of its own. The last block may be shorter
                    // than the others.
                    for (int i = 0; i < count; ++i, ++y) rows(y, block.data() + rowBytes * static_cast<size_t>(i));
                    check(frame->WritePixels(static_cast<UINT>(count), static_cast<UINT>(rowBytes),
                                             static_cast<UINT>(rowBytes * static_cast<size_t>(count)), block.data()));
                }
                // The frame has to be committed before the encoder, and neither is once a row has
                // failed.
                if (SUCCEEDED(failure)) check(frame->Commit()) && check(encoder->Commit());
            }
        }
    }
    // The stream's own exception goes before the encoder's code, which would only echo it, and is
    // raised even if the encoder reported success.
    if (target.Adapter->Error()) std::rethrow_exception(target.Adapter->Error());
    if (FAILED(failure)) {
        // Eight hexadecimal digits and the terminating zero fit in the sixteen characters.
        char code[16];
        std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(failure));
        throw EWriteError("The %s encoder failed (error 0x%s)", {what, code});
    }
}

}  // namespace

// The only size limit applied to a PNG here is the one in WriteRows.
void WritePngRows(TStream& stream, int width, int height, const TRowSource& rows) {
    WriteRows(GUID_ContainerFormatPng, "PNG", stream, width, height, rows);
}

void WriteJpegRows(TStream& stream, int width, int height, const TRowSource& rows) {
    // The imaging component's own limit is the format's, and it may find it only after the rows.
    CheckJpegSize(width, height);
    // After the check above, both sides are between 1 and 65,500, so the size test in WriteRows
    // cannot refuse a JPEG.
    WriteRows(GUID_ContainerFormatJpeg, "JPEG", stream, width, height, rows);
}

}  // namespace velmira
