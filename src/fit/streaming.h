// Writing runs of results into the caller's matrices.
//
// The fitting matrices are written once and are far larger than the
// caches, so a line brought in for the stores would only push out data
// still to be used, and reading it first doubles the memory traffic: whole
// cache lines are written with streaming stores, which do not read the line
// first, and the partial lines at a run's ends with ordinary stores.  A
// routine that streams orders its streaming stores before it returns, with
// fence_streaming_stores().
#ifndef SPHKERN_FIT_STREAMING_H
#define SPHKERN_FIT_STREAMING_H

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace sphkern::fit::streaming {

inline constexpr std::uintptr_t CACHE_LINE_BYTES = 64;
inline constexpr int DOUBLES_PER_LINE = CACHE_LINE_BYTES / sizeof(double);

// Doubles from dst up to the next cache-line boundary (0 when dst is on
// one), for a dst aligned to a double.
inline int doubles_before_line(const double* dst) {
  const auto address = reinterpret_cast<std::uintptr_t>(dst);
  const std::uintptr_t past_boundary = address % CACHE_LINE_BYTES;
  return static_cast<int>((CACHE_LINE_BYTES - past_boundary) % CACHE_LINE_BYTES / sizeof(double));
}

// dst[k] = src[k] for k in [0, count), count <= N.
template <int N>
void stream_copy(double* dst, const double (&src)[N], int count) {
  int k = 0;
#if defined(__x86_64__)
  if (reinterpret_cast<std::uintptr_t>(dst) % sizeof(double) == 0) {
    const int head = std::min(count, doubles_before_line(dst));
    for (; k < head; ++k) dst[k] = src[k];
    for (; k + DOUBLES_PER_LINE <= count; k += DOUBLES_PER_LINE) {
      for (int e = 0; e < DOUBLES_PER_LINE; e += 2)
        _mm_stream_pd(dst + k + e, _mm_loadu_pd(src + k + e));
    }
  }
#endif
  for (; k < count; ++k) dst[k] = src[k];
}

// Asks for the cache lines at both ends of the run dst[0, count), count >= 1,
// which stream_copy writes with ordinary stores.  An ordinary store to a
// line that is not in the cache holds up every later store, streaming ones
// included, until the line has come from memory (stores complete in program
// order); asked for well before the copy, the lines arrive in the meantime.
// A prefetch changes no value and never faults.
inline void prefetch_run_ends(const double* dst, int count) {
  __builtin_prefetch(dst, 1);
  __builtin_prefetch(dst + count - 1, 1);
}

inline void fence_streaming_stores() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

}  // namespace sphkern::fit::streaming

#endif  // SPHKERN_FIT_STREAMING_H
