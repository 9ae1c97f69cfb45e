// Where a plain run of JSON text ends, 16 bytes at a time: the decoder's inner loop.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::decode::detail {

/// The position, among the 16 bytes at p, of the first one that ends a plain run of text: '"', '\\', a control
/// byte or a byte of a multi-byte UTF-8 sequence; 16 when there is none. Two 8-byte words at a time, for machines
/// without SSE2 (arm64 among them); also run on x86-64 by the tests, against the byte loop.
inline int FirstStopPortable(const char* p) {
  if constexpr (std::endian::native != std::endian::little) {
    for (int i = 0; i < 16; ++i) {
      auto u = static_cast<unsigned char>(p[i]);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) return i;
    }
    return 16;
  } else {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    // The high bit of each byte below `n` (n <= 0x80): exact for the lowest such byte; a borrow may mark bytes
    // above it too, which never matters, as only the lowest mark is used.
    auto below = [](std::uint64_t x, std::uint64_t n) { return (x - n * kOnes) & ~x & kHigh; };
    for (int half = 0; half < 16; half += 8) {
      std::uint64_t x;
      std::memcpy(&x, p + half, 8);
      std::uint64_t stop = (x & kHigh) | below(x, 0x20) | below(x ^ ('"' * kOnes), 1) | below(x ^ ('\\' * kOnes), 1);
      if (stop != 0) return half + std::countr_zero(stop) / 8;
    }
    return 16;
  }
}

/// FirstStopPortable, with SSE2 where there is SSE2.
inline int FirstStop(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, the control bytes and the bytes from 0x80 up are all below 0x20.
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_or_si128(quote, backslash));
  return std::countr_zero(static_cast<unsigned>(_mm_movemask_epi8(stop)) | 0x10000u);
#else
  return FirstStopPortable(p);
#endif
}

}  // namespace ostrel::decode::detail
