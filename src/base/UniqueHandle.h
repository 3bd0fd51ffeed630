// A move-only owner of one handle of the system: it releases the handle exactly once.
#pragma once

#include <utility>

namespace velmira {

// Traits give the handle type, its empty value and how to close it.
template <class Traits>
class TUniqueHandle {
public:
    using Handle = typename Traits::Handle;

    TUniqueHandle() = default;
    explicit TUniqueHandle(Handle handle) : FHandle(handle) {}
    TUniqueHandle(TUniqueHandle&& other) noexcept : FHandle(std::exchange(other.FHandle, Traits::Empty())) {}
    TUniqueHandle& operator=(TUniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            FHandle = std::exchange(other.FHandle, Traits::Empty());
        }
        return *this;
    }
    TUniqueHandle(const TUniqueHandle&) = delete;
    TUniqueHandle& operator=(const TUniqueHandle&) = delete;
    ~TUniqueHandle() { Reset(); }

    Handle Get() const { return FHandle; }
    explicit operator bool() const { return FHandle != Traits::Empty(); }
    void Reset() {
        if (FHandle != Traits::Empty()) Traits::Close(std::exchange(FHandle, Traits::Empty()));
    }
    // Gives up the handle without closing it: the caller owns it now.
    Handle Release() { return std::exchange(FHandle, Traits::Empty()); }
    // Releases the handle held and takes handle in its place.
    void Reset(Handle handle) {
        Reset();
        FHandle = handle;
    }

private:
    Handle FHandle = Traits::Empty();
};

// Traits for the common case: the empty value is the null handle and one function closes it.
template <class H, auto CloseFunction>
struct THandleTraits {
    using Handle = H;
    static Handle Empty() { return nullptr; }
    static void Close(Handle handle) { CloseFunction(handle); }
};

}  // namespace velmira
