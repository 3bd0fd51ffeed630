// COM on the calling thread for the span of one call, and the imaging factory.
#pragma once

#include <objbase.h>
#include <propidl.h>
#include <wincodec.h>
#include <wrl/client.h>

#include "base/ComApartment_win.h"

namespace velmira::wic {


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
