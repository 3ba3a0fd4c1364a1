// Token masks as arrays of u32 words, united four words a step. A mask of a
// 100k-200k token vocabulary is 3-6k words, and the mask paths unite whole
// kept masks into the one they fill; the build targets plain x86-64 at -O2,
// where the compiler leaves such a loop at one word a step.
//
// The result is the word-for-word union, whatever the alignment of either
// array; the two arrays may be the same but must not otherwise overlap.
// Callers: dynamic mask generation (the admitted-words cache, continuation
// groups).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarvel::platform {

// into[w] |= from[w] for w < count.
inline void or_words_into(std::uint32_t* into, const std::uint32_t* from, std::size_t count) {
  std::size_t w = 0;
#if defined(__SSE2__)
  for (; w + 4 <= count; w += 4) {
    auto* at = reinterpret_cast<__m128i*>(into + w);
    const __m128i add = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + w));
    _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), add));
  }
#endif
  for (; w < count; ++w) into[w] |= from[w];
}

}  // namespace quarvel::platform
