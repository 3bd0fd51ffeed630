// The two blocks a plug-in's GetPicture hands over, and what they must be: the one rule for a
// decode's answer, applied to a plug-in in this process and, in the 64-bit program's helper
// process, to a 32-bit one alike.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

namespace velmira {

// The BITMAPINFO block and the pixel block of one decode, owned from the call's success to the
// end of their use. Whatever way the use ends, both are unlocked (info first) and then freed (info
// first); a block given twice is freed once.
class TDecodedBlocks {
public:
    TDecodedBlocks(HLOCAL info, HLOCAL bits) : FInfo(info), FBits(bits) {}
    ~TDecodedBlocks();
    TDecodedBlocks(const TDecodedBlocks&) = delete;
    TDecodedBlocks& operator=(const TDecodedBlocks&) = delete;

    // Locks the bits, then the info; false when they are not a decode's blocks: either is null or
    // gives no address, or the plug-in handed over one block as both.
    bool Lock();
    // After a successful Lock: each block's bytes, as long as the block is.
    std::span<const uint8_t> Info() const { return {FInfoAddress, LocalSize(FInfo)}; }
    std::span<const uint8_t> Bits() const { return {FBitsAddress, LocalSize(FBits)}; }

private:
    HLOCAL FInfo;
    HLOCAL FBits;
    const uint8_t* FInfoAddress = nullptr;
    const uint8_t* FBitsAddress = nullptr;
};

}  // namespace velmira
