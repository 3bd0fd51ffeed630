// The floating-point control state of the calling thread: the x87 control word (precision,
// rounding, exception masks) and MXCSR (the same for SSE).
#pragma once

#if !defined(__i386__) && !defined(__x86_64__)
#error "velmira reads and sets the x87 and SSE control state of an x86 processor (i386 or x86-64)"
#endif

#include <cstdint>

namespace velmira {

inline uint16_t X87ControlWord() noexcept {
    uint16_t word;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return word;
}

inline uint32_t Mxcsr() noexcept {
    uint32_t csr;
    __asm__ volatile("stmxcsr %0" : "=m"(csr));
    return csr;
}

inline void LoadX87ControlWord(uint16_t word) noexcept { __asm__ volatile("fldcw %0" : : "m"(word)); }

// The state found when made; Load puts it back.
class TFpuState {
public:
    TFpuState() noexcept : FControlWord(X87ControlWord()), FMxcsr(Mxcsr()) {}
    uint16_t ControlWord() const { return FControlWord; }

    void Load() const noexcept {
        LoadX87ControlWord(FControlWord);
        __asm__ volatile("ldmxcsr %0" : : "m"(FMxcsr));
    }
    // Load after foreign code, which may leave the x87 unit in any state: the register stack is
    // emptied and pending exceptions cleared first. Only where no x87 value is live, such as
    // right after a call.
    void Reset() const noexcept {
        __asm__ volatile("fninit" : : : "memory");
        Load();
    }

private:
    uint16_t FControlWord;
    uint32_t FMxcsr;
};

// Keeps the floating-point control state across a call into foreign code (a library's start-up
// and shut-down code, a plug-in's entry points): whatever it set, the caller's state comes back.
class TFpuStateKeeper {
public:
    TFpuStateKeeper() noexcept = default;
    ~TFpuStateKeeper() { FSaved.Reset(); }
    TFpuStateKeeper(const TFpuStateKeeper&) = delete;
    TFpuStateKeeper& operator=(const TFpuStateKeeper&) = delete;

private:
    TFpuState FSaved;
};

}  // namespace velmira
