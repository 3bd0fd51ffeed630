// COM on the calling thread for the span of one piece of work, for the imaging component's users:
// the bundled import filter and the console tool's PNG output.
#pragma once

#include <objbase.h>

namespace velmira {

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

}  // namespace velmira
