/*
 * Decodes the first frame of an image through the Windows Imaging Component straight into the
 * bitmap's rows, reporting failures to the running test.
 */
#include <gtest/gtest.h>

#include <objbase.h>
#include <wincodec.h>
#include <wrl/client.h>

#include "TestPng.h"
#include "base/WinText.h"

namespace velmira::test {

TBitmap ReadPngFile(const std::string& fileName) {
    using Microsoft::WRL::ComPtr;
    TBitmap bitmap;
    // Fails if the thread already uses another apartment model; COM still works then, so the
    // result only matters for the cleanup.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        // Scoped in this block so the interfaces are released before CoUninitialize.
        ComPtr<IWICImagingFactory> factory;
        ComPtr<IWICBitmapDecoder> decoder;
        ComPtr<IWICBitmapFrameDecode> frame;
        GUID container{};
        WICPixelFormatGUID format{};
        UINT width = 0, height = 0;
        // The chain stops at the first failure, so no later call uses an unset pointer.
        const bool read =
            SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))) &&
            SUCCEEDED(factory->CreateDecoderFromFilename(WideFromUtf8(fileName).c_str(), nullptr, GENERIC_READ,
                                                         WICDecodeMetadataCacheOnDemand, &decoder)) &&
            SUCCEEDED(decoder->GetContainerFormat(&container)) && SUCCEEDED(decoder->GetFrame(0, &frame)) &&
            SUCCEEDED(frame->GetPixelFormat(&format)) && SUCCEEDED(frame->GetSize(&width, &height));
        if (!read) {
            ADD_FAILURE() << fileName << ": the imaging component does not read it";
        } else {
            // The component also reads BMP, JPEG and others, so a successful read does not prove a
            // PNG.
            EXPECT_TRUE(container == GUID_ContainerFormatPng) << fileName << ": a PNG file";
            EXPECT_TRUE(format == GUID_WICPixelFormat24bppBGR) << fileName << ": 8-bit RGB";
            bitmap.SetSize(static_cast<int>(width), static_cast<int>(height));
            for (UINT y = 0; y < height; ++y) {
                const WICRect row{0, static_cast<INT>(y), static_cast<INT>(width), 1};
                if (FAILED(frame->CopyPixels(&row, width * 3, width * 3, bitmap.ScanLine(static_cast<int>(y))))) {
                    ADD_FAILURE() << fileName << ": row " << y;
                    break;
                }
            }
        }
    }
    // S_FALSE, for a thread already initialized, counts as success and needs this balancing call
    // too.
    if (SUCCEEDED(com)) CoUninitialize();
    return bitmap;
}

}  // namespace velmira::test
