// The tint kernel for processors with AVX2 (x86 only; chosen at run time).
#if !defined(__i386__) && !defined(__x86_64__)
#error "the AVX2 kernel is x86 code; build the mosaic for i386 or x86-64"
#endif

#include <immintrin.h>

#include "Tint.h"

namespace velmira {

// 32 bytes a step in 16-bit lanes: widen, multiply, divide, narrow. For x = c × s the quotient
// x ÷ 255 is the high half of (x + 1) × 257: with x = 255q + r, (x + 1) × 257 is
// 65536q + 257(r + 1) − q, and 0 <= 257(r + 1) − q < 65536 for q, r <= 254.
__attribute__((target("avx2"))) void TintAvx2(const uint8_t* colours, const uint8_t* greys,
                                               uint8_t* out, int bytes) {
    const __m256i one = _mm256_set1_epi16(1), k257 = _mm256_set1_epi16(257);
    int i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i cLow = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colours + i)));
        const __m256i cHigh = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colours + i + 16)));
        const __m256i sLow = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(greys + i)));
        const __m256i sHigh = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(greys + i + 16)));
        __m256i low = _mm256_mullo_epi16(cLow, sLow);
        __m256i high = _mm256_mullo_epi16(cHigh, sHigh);
        low = _mm256_mulhi_epu16(_mm256_add_epi16(low, one), k257);
        high = _mm256_mulhi_epu16(_mm256_add_epi16(high, one), k257);
        // The pack works within 128-bit halves; the permutation puts the quarters back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    }
    TintPortable(colours + i, greys + i, out + i, bytes - i);  // the last bytes, fewer than 32
}

bool Avx2Available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace velmira
