// The block cosine four arguments at a time with AVX2 and fused
// multiply-add.
//
// The same steps and the same rounding test as the scalar form in
// cosine.cpp (whose comments give the method and why the test proves the
// platform cos's bits), on four lanes, the table rows fetched by gathers.
// Lanes that the test does not prove are collected and handed to the
// platform cos after each chunk, which keeps the vector loop free of
// branches.
//
// Only the functions marked with the target attribute use AVX2 and FMA;
// the dispatcher in cosine.cpp calls them only after the CPU feature check.
#include "geometry/cosine_paths.h"

#if SPHKERN_COSINE_X86_FAST

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "geometry/cosine_table.h"
#include "geometry/lane_list.h"

namespace sphkern::geometry {
namespace {

// Arguments per chunk: the refused lanes of one chunk are listed on the
// stack.
constexpr int CHUNK = 256;
using lanes::LANES;
using lanes::note_refused;

struct four_cosines {
  __m256d value;  // R where kept, the argument itself where refused
  int refused;    // bit k set: lane k is left to the platform cos
};

// Column `column` of the table rows whose first doubles are at `row`.  The
// masked form with every lane on and a zero source is the plain gather; it
// only spares the compiler's warning about the plain form's undefined
// source register.
__attribute__((target("avx2,fma"))) inline __m256d gather(int column, __m128i row) {
  const double* table = &COSINE_TABLE[0].cos_hi + column;
  const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, row, every_lane, 8);
}

__attribute__((target("avx2,fma"))) inline four_cosines cos4(__m256d x) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d y0 = _mm256_andnot_pd(sign, x);
  const __m256d in_range =
      _mm256_and_pd(_mm256_cmp_pd(y0, _mm256_set1_pd(SMALLEST_FAST_COS_ARG), _CMP_GE_OQ),
                    _mm256_cmp_pd(y0, _mm256_set1_pd(LARGEST_FAST_COS_ARG), _CMP_LE_OQ));
  // Lanes out of range compute on 1 instead, so that no lane reads outside
  // the table or raises a floating-point exception the platform cos would
  // not.
  const __m256d y = _mm256_blendv_pd(_mm256_set1_pd(1.0), y0, in_range);

  const __m256d jd = _mm256_round_pd(_mm256_mul_pd(y, _mm256_set1_pd(128.0)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d d = _mm256_fnmadd_pd(jd, _mm256_set1_pd(1.0 / 128.0), y);  // exact
  // Row j starts at double 4 j of the table.
  const __m128i row = _mm_slli_epi32(_mm256_cvtpd_epi32(jd), 2);
  const __m256d cos_hi = gather(0, row);
  const __m256d cos_lo = gather(1, row);
  const __m256d sin_hi = gather(2, row);
  const __m256d sin_lo = gather(3, row);

  const __m256d z = _mm256_mul_pd(d, d);
  const __m256d cos_d_minus_1 = _mm256_mul_pd(
      z, _mm256_fmadd_pd(z,
                         _mm256_fmadd_pd(z, _mm256_set1_pd(-1.0 / 720.0), _mm256_set1_pd(1.0 / 24.0)),
                         _mm256_set1_pd(-0.5)));
  const __m256d sin_d_minus_d = _mm256_mul_pd(
      _mm256_mul_pd(d, z),
      _mm256_fmadd_pd(z,
                      _mm256_fmadd_pd(z, _mm256_set1_pd(-1.0 / 5040.0), _mm256_set1_pd(1.0 / 120.0)),
                      _mm256_set1_pd(-1.0 / 6.0)));
  const __m256d p = _mm256_mul_pd(sin_hi, d);
  const __m256d product_error = _mm256_fmsub_pd(sin_hi, d, p);  // S d - p, exact
  const __m256d h = _mm256_sub_pd(cos_hi, p);
  const __m256d sum_error = _mm256_sub_pd(_mm256_sub_pd(cos_hi, h), p);  // exact
  __m256d tail = _mm256_fmadd_pd(cos_hi, cos_d_minus_1, cos_lo);
  tail = _mm256_fnmadd_pd(sin_hi, sin_d_minus_d, tail);
  tail = _mm256_fnmadd_pd(sin_lo, d, tail);
  tail = _mm256_add_pd(_mm256_sub_pd(tail, product_error), sum_error);
  const __m256d rounded = _mm256_add_pd(h, tail);
  const __m256d error = _mm256_add_pd(_mm256_sub_pd(h, rounded), tail);

  // The rounding test of cosine.cpp: keep R when |e| <= 0.45 ulp(R), R is
  // not a power of two and the cell holds no zero of cos.
  const __m256d exponent_bits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7ff0000000000000));
  const __m256i fraction_bits = _mm256_set1_epi64x(0x000fffffffffffff);
  const __m256d binade = _mm256_and_pd(rounded, exponent_bits);  // 2^E
  const __m256d limit = _mm256_mul_pd(binade, _mm256_set1_pd(COS_KEEP_LIMIT_PER_BINADE));
  const __m256d close_enough =
      _mm256_cmp_pd(_mm256_andnot_pd(sign, error), limit, _CMP_LE_OQ);
  const __m256d away_from_zero =
      _mm256_cmp_pd(_mm256_andnot_pd(sign, cos_hi), _mm256_set1_pd(ZERO_CELL_COS), _CMP_GE_OQ);
  const __m256i fraction = _mm256_and_si256(_mm256_castpd_si256(rounded), fraction_bits);
  const __m256d power_of_two =
      _mm256_castsi256_pd(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256()));
  const __m256d keep = _mm256_andnot_pd(
      power_of_two, _mm256_and_pd(_mm256_and_pd(in_range, away_from_zero), close_enough));

  return {_mm256_blendv_pd(x, rounded, keep), ~_mm256_movemask_pd(keep) & 0xf};
}

// Arguments [0, n) of one chunk, n <= CHUNK.
__attribute__((target("avx2,fma"))) void chunk_avx2(const double* arg, double* out, int n) {
  std::int32_t refused_at[CHUNK + LANES];  // room for the last group's four stores
  int refused_count = 0;

  int k = 0;
  for (; k + LANES <= n; k += LANES) {
    const four_cosines c = cos4(_mm256_loadu_pd(arg + k));
    _mm256_storeu_pd(out + k, c.value);
    note_refused(k, c.refused, refused_at, refused_count);
  }
  if (k < n) {
    // The last one to three arguments, padded to a full group; only the
    // real lanes are stored and may be refused.
    alignas(32) double tail[LANES] = {1.0, 1.0, 1.0, 1.0};
    const int real = n - k;
    std::copy(arg + k, arg + n, tail);
    const four_cosines c = cos4(_mm256_load_pd(tail));
    _mm256_store_pd(tail, c.value);
    std::copy(tail, tail + real, out + k);
    note_refused(k, c.refused & ((1 << real) - 1), refused_at, refused_count);
  }

  // A refused lane's output holds its argument (arg and out may be the same
  // array, so the argument is read back from there).
  for (int j = 0; j < refused_count; ++j) {
    double& slot = out[refused_at[j]];
    slot = std::cos(slot);
  }
}

__attribute__((target("avx2,fma"))) void block_avx2(const double* arg, double* out, int count) {
  for (int first = 0; first < count; first += CHUNK) {
    chunk_avx2(arg + first, out + first, std::min(CHUNK, count - first));
  }
}

}  // namespace

void cos_block_avx2(const double* arg, double* out, int count) { block_avx2(arg, out, count); }

}  // namespace sphkern::geometry

#endif  // SPHKERN_COSINE_X86_FAST
