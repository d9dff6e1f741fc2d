// The refused lanes that the four-lane AVX2 forms of the block power and
// the block cosine keep per chunk: lanes whose value the fast kernel cannot
// prove go to the platform function after the chunk, which keeps the vector
// loop free of branches.
//
// Include only from files compiled for the AVX2 paths.
#ifndef SPHKERN_GEOMETRY_LANE_LIST_H
#define SPHKERN_GEOMETRY_LANE_LIST_H

#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace sphkern::geometry::lanes {

inline constexpr int LANES = 4;

// Four lanes' results: the proven value where kept, the input itself where
// refused (bit k of `refused` set: lane k is left to the platform function).
struct four_results {
  __m256d value;
  int refused;
};

// One bit for each element of a chunk of CHUNK elements, set where the
// element was refused, held as 64-bit words.
//
// The vector loop ORs each group's four bits into the word it is filling,
// which lives in a register, and stores that word at a place fixed by the
// group's index.  Nothing in the loop waits on an earlier group's bits: a
// list of refused indices, appended to at a position that depends on every
// mask before it, made each group's store address wait for the end of the
// group's arithmetic, and cost the block cosine about a tenth of its time.
template <int CHUNK>
class refused_lanes {
  static_assert(CHUNK % 64 == 0, "whole words per chunk");

 public:
  // Notes the refused lanes of the group at k.  Groups are noted in order,
  // k = 0, LANES, 2 LANES, ..., and every group of the chunk is noted.
  void note(int k, int refused) {
    const int bit = k % 64;
    filling_ = (bit == 0 ? 0 : filling_) | std::uint64_t(refused) << bit;
    words_[k / 64] = filling_;
  }

  // Calls refused(k) for every refused element k in [0, count), in order.
  template <class F>
  void for_each(int count, F refused) const {
    for (int w = 0; w * 64 < count; ++w) {
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
        refused(w * 64 + std::countr_zero(bits));
    }
  }

 private:
  std::uint64_t words_[CHUNK / 64];
  std::uint64_t filling_ = 0;
};

}  // namespace sphkern::geometry::lanes

#endif  // SPHKERN_GEOMETRY_LANE_LIST_H
