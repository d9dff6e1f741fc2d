// The block power four bases at a time with AVX2 and fused multiply-add.
//
// The same steps and the same rounding test as the scalar form in
// power.cpp (whose comments give the method and why the test proves the
// platform pow's bits), on four lanes.  Lanes that the test does not prove
// are marked and handed to the platform pow after each chunk, which keeps
// the vector loop free of branches.
//
// Only the functions marked with the target attribute use AVX2 and FMA;
// the dispatcher in power.cpp calls them only after the CPU feature check.
#include "geometry/power_paths.h"

#if SPHKERN_POWER_X86_FAST

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "geometry/lane_list.h"
#include "geometry/power.h"

namespace sphkern::geometry {
namespace {

using lanes::LANES;
using four_powers = lanes::four_results;

// Bases per chunk.
constexpr int CHUNK = 256;

__attribute__((target("avx2,fma"))) inline four_powers three_halves4(__m256d x) {
  const __m256d smallest = _mm256_set1_pd(SMALLEST_FAST_BASE);
  const __m256d largest = _mm256_set1_pd(LARGEST_FAST_BASE);
  const __m256d in_range =
      _mm256_and_pd(_mm256_cmp_pd(x, smallest, _CMP_GE_OQ), _mm256_cmp_pd(x, largest, _CMP_LE_OQ));
  // Lanes out of range compute on 2 instead, so that no lane raises a
  // floating-point exception (inf - inf, sqrt of a negative) that the
  // platform pow would not.
  const __m256d b = _mm256_blendv_pd(_mm256_set1_pd(2.0), x, in_range);

  const __m256d s = _mm256_sqrt_pd(b);
  const __m256d r = _mm256_fnmadd_pd(s, s, b);  // b - s*s, exact
  const __m256d hi = _mm256_mul_pd(b, s);
  const __m256d product_error = _mm256_fmsub_pd(b, s, hi);  // b*s - hi, exact
  const __m256d lo =
      _mm256_add_pd(product_error, _mm256_mul_pd(_mm256_mul_pd(s, r), _mm256_set1_pd(0.5)));
  const __m256d rounded = _mm256_add_pd(hi, lo);
  const __m256d error = _mm256_add_pd(_mm256_sub_pd(hi, rounded), lo);

  // The rounding test of power.cpp: keep R when |e| <= 0.45 ulp(R) and R is
  // not a power of two.
  const __m256d exponent_bits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7ff0000000000000));
  const __m256i fraction_bits = _mm256_set1_epi64x(0x000fffffffffffff);
  const __m256d binade = _mm256_and_pd(rounded, exponent_bits);  // 2^E
  const __m256d limit = _mm256_mul_pd(binade, _mm256_set1_pd(KEEP_LIMIT_PER_BINADE));
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), error);
  const __m256d close_enough = _mm256_cmp_pd(magnitude, limit, _CMP_LE_OQ);
  const __m256i fraction = _mm256_and_si256(_mm256_castpd_si256(rounded), fraction_bits);
  const __m256d power_of_two =
      _mm256_castsi256_pd(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256()));
  const __m256d keep = _mm256_andnot_pd(power_of_two, _mm256_and_pd(in_range, close_enough));

  return {_mm256_blendv_pd(x, rounded, keep), ~_mm256_movemask_pd(keep) & 0xf};
}

// Bases [0, n) of one chunk, n <= CHUNK.
__attribute__((target("avx2,fma"))) void chunk_avx2(const double* base, double* out, int n) {
  lanes::refused_lanes<CHUNK> refused;

  int k = 0;
  for (; k + LANES <= n; k += LANES) {
    const four_powers p = three_halves4(_mm256_loadu_pd(base + k));
    _mm256_storeu_pd(out + k, p.value);
    refused.note(k, p.refused);
  }
  if (k < n) {
    // The last one to three bases, padded to a full group; only the real
    // lanes are stored and may be refused.
    alignas(32) double tail[LANES] = {2.0, 2.0, 2.0, 2.0};
    const int real = n - k;
    std::copy(base + k, base + n, tail);
    const four_powers p = three_halves4(_mm256_load_pd(tail));
    _mm256_store_pd(tail, p.value);
    std::copy(tail, tail + real, out + k);
    refused.note(k, p.refused & ((1 << real) - 1));
  }

  // A refused lane's output holds its base (base and out may be the same
  // array, so the base is read back from there).
  refused.for_each(n, [out](int k) { out[k] = pow_three_halves(out[k]); });
}

__attribute__((target("avx2,fma"))) void block_avx2(const double* base, double* out, int count) {
  for (int first = 0; first < count; first += CHUNK) {
    chunk_avx2(base + first, out + first, std::min(CHUNK, count - first));
  }
}

}  // namespace

void pow_three_halves_block_avx2(const double* base, double* out, int count) {
  block_avx2(base, out, count);
}

}  // namespace sphkern::geometry

#endif  // SPHKERN_POWER_X86_FAST
