// COM on the calling thread for the span of one call, and the imaging factory.
#pragma once

#include <objbase.h>
#include <propidl.h>
#include <wincodec.h>
#include <wrl/client.h>

namespace velmira::wic {

// Initialises COM on the calling thread and undoes exactly that when destroyed. A thread that
// already is in an apartment of either kind keeps it: S_FALSE (same kind, counted) is balanced
// by CoUninitialize, RPC_E_CHANGED_MODE (the other kind, not counted) is not.
class TComApartment {
public:
    TComApartment() : FResult(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~TComApartment() {
        if (SUCCEEDED(FResult)) CoUninitialize();
    }
    TComApartment(const TComApartment&) = delete;
    TComApartment& operator=(const TComApartment&) = delete;

    // COM can be used on this thread.
    bool Ok() const { return SUCCEEDED(FResult) || FResult == RPC_E_CHANGED_MODE; }

private:
    HRESULT FResult;
};

// The imaging factory; null when it cannot be made. One per call: a factory kept between
// calls would outlive the apartment it was made in.
inline Microsoft::WRL::ComPtr<IWICImagingFactory> CreateImagingFactory() {
    Microsoft::WRL::ComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))))
        return nullptr;
    return factory;
}

// A PROPVARIANT cleared when it goes.
struct TPropVariant {
    PROPVARIANT Value;
    TPropVariant() { PropVariantInit(&Value); }
    ~TPropVariant() { PropVariantClear(&Value); }
    TPropVariant(const TPropVariant&) = delete;
    TPropVariant& operator=(const TPropVariant&) = delete;
};

}  // namespace velmira::wic
