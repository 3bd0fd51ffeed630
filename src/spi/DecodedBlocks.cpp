/*
 * Locks a decode's two blocks for reading and, on destruction, releases whatever a partly failed
 * Lock left held.
 */
#include "DecodedBlocks.h"

namespace velmira {

TDecodedBlocks::~TDecodedBlocks() {
    // A null address means that block was never locked.
    if (FInfoAddress) LocalUnlock(FInfo);
    if (FBitsAddress) LocalUnlock(FBits);
    if (FInfo) LocalFree(FInfo);
    if (FBits && FBits != FInfo) LocalFree(FBits);
}

bool TDecodedBlocks::Lock() {
    if (!FInfo || !FBits || FInfo == FBits) return false;
    FBitsAddress = static_cast<const uint8_t*>(LocalLock(FBits));
    if (!FBitsAddress) return false;
    FInfoAddress = static_cast<const uint8_t*>(LocalLock(FInfo));
    return FInfoAddress != nullptr;
}

}  // namespace velmira
