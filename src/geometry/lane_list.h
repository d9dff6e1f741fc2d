// The list of refused lanes that the four-lane AVX2 forms of the block
// power and the block cosine keep per chunk: lanes whose value the fast
// kernel cannot prove go to the platform function after the chunk, which
// keeps the vector loop free of branches.
//
// Include only from files compiled for the AVX2 paths; the functions here
// use AVX2 through the target attribute and run only after the CPU check.
#ifndef SPHKERN_GEOMETRY_LANE_LIST_H
#define SPHKERN_GEOMETRY_LANE_LIST_H

#include <immintrin.h>

#include <cstdint>

namespace sphkern::geometry::lanes {

inline constexpr int LANES = 4;
// Elements per chunk: the refused lanes of one chunk are listed on the
// stack, in an array of CHUNK + LANES entries.
inline constexpr int CHUNK = 256;

// Four lanes' results: the proven value where kept, the input itself where
// refused (bit k of `refused` set: lane k is left to the platform function).
struct four_results {
  __m256d value;
  int refused;
};

// For each 4-bit refusal mask, the refused lanes packed to the front and
// their number: one table load and one store append a group's refused
// lanes to the list, without a branch.
struct packed_lanes {
  alignas(16) std::int32_t lane[16][LANES];
  std::int32_t count[16];
};

constexpr packed_lanes make_packed_lanes() {
  packed_lanes t{};
  for (int mask = 0; mask < 16; ++mask) {
    int n = 0;
    for (int lane = 0; lane < LANES; ++lane) {
      if (mask >> lane & 1) t.lane[mask][n++] = lane;
    }
    t.count[mask] = n;
  }
  return t;
}

inline constexpr packed_lanes PACKED_LANES = make_packed_lanes();

// Appends the refused lanes of the group at k to the list.  The store
// always writes four entries (the list needs room for LANES more than its
// largest count); only the refused ones are counted.
__attribute__((target("avx2,fma"))) inline void note_refused(int k, int refused,
                                                             std::int32_t* refused_at,
                                                             int& refused_count) {
  const __m128i lanes =
      _mm_load_si128(reinterpret_cast<const __m128i*>(PACKED_LANES.lane[refused]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(refused_at + refused_count),
                   _mm_add_epi32(_mm_set1_epi32(k), lanes));
  refused_count += PACKED_LANES.count[refused];
}

}  // namespace sphkern::geometry::lanes

#endif  // SPHKERN_GEOMETRY_LANE_LIST_H
