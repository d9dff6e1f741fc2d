// Offsets into caller arrays past 2^31 elements.  A 50 000 x 50 000 matrix
// has 2.5e9 elements, the ridge matrix's leading dimension is the sum of two
// 32-bit counts, and a point list of 2^31 - 1 points keeps its longitudes
// 2^31 - 1 elements after its latitudes: every product and sum must be
// formed in 64 bits, after widening, never in int.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <limits>

#include "fit/fit.h"
#include "frame/view.h"

namespace sphkern {
namespace {

constexpr std::int64_t INT32_MAX_ = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t TWO_31 = std::int64_t{1} << 31;

// (i - 1) + (j - 1) * ld, written out in 64 bits.
constexpr std::int64_t expected_offset(std::int64_t i, std::int64_t j, std::int64_t ld) {
  return (i - 1) + (j - 1) * ld;
}

TEST(ViewOffsets, ColumnMajorOffsetsPastTwoToThe31) {
  struct offset_case {
    std::int64_t i, j, ld;
  };
  const offset_case cases[] = {
      {50000, 50000, 50000},                              // the last element of a 50 000^2 matrix
      {1, 2, INT32_MAX_},                                 // one column past a 2^31 - 1 row matrix
      {INT32_MAX_, 2, INT32_MAX_},                        // 2^32 - 2
      {1, 46342, 46341},                                  // 46341^2 just passes 2^31
      {3, INT32_MAX_, 4},                                 // a long, thin matrix
      {INT32_MAX_, INT32_MAX_, INT32_MAX_ + INT32_MAX_},  // (q + p) rows, both 2^31 - 1
  };
  for (const offset_case& c : cases) {
    const index_t got = column_major_offset(c.i, c.j, c.ld);
    EXPECT_EQ(got, expected_offset(c.i, c.j, c.ld)) << c.i << ", " << c.j << ", " << c.ld;
    EXPECT_GE(got, TWO_31 - 1);
  }
  static_assert(sizeof(index_t) == 8, "offsets are 64-bit");
}

// The covariance counts its point pairs, n (n + 1) / 2, to choose how it
// forms the pair numerators: n + 1 overflows an int at n = 2^31 - 1.
TEST(ViewOffsets, CovariancePairCountOfEveryN) {
  volatile std::int32_t largest = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(fit::point_pairs(largest), INT32_MAX_ * (INT32_MAX_ + 1) / 2);
  EXPECT_EQ(fit::point_pairs(46341), std::int64_t{46341} * 46342 / 2);
  EXPECT_EQ(fit::point_pairs(1), 1);
  EXPECT_EQ(fit::point_pairs(0), 0);
  EXPECT_EQ(fit::point_pairs(-7), 0);
}

TEST(ViewOffsets, LeadingDimensionOfSumsAndNegativeCounts) {
  // The ridge matrix: q + p rows, formed from two 32-bit counts.
  EXPECT_EQ(leading_dimension(INT32_MAX_ + INT32_MAX_), 2 * INT32_MAX_);
  EXPECT_EQ(leading_dimension(std::int64_t{INT32_MAX_} + 1), TWO_31);
  EXPECT_EQ(leading_dimension(0), 0);
  EXPECT_EQ(leading_dimension(-1), 0);
  EXPECT_EQ(leading_dimension(std::numeric_limits<std::int32_t>::min()), 0);
  // A negative count gives leading dimension 0: every column starts at the
  // first element.
  const matrix_view<const double> empty(nullptr, -7, 3);
  EXPECT_EQ(empty.leading_dim(), 0);
}

// Views over a large mapping that is reserved but never committed (only the
// pages written below take memory): each element written through a view is
// found at the offset the formula gives.
class LargeMapping : public ::testing::Test {
 protected:
  static constexpr std::size_t ELEMENTS = std::size_t{5} << 32;  // 40 GiB of doubles
  void SetUp() override {
    void* p = mmap(nullptr, ELEMENTS * sizeof(double), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 40 GiB of address space here";
    base_ = static_cast<double*>(p);
  }
  void TearDown() override {
    if (base_ != nullptr) munmap(base_, ELEMENTS * sizeof(double));
  }
  double* base_ = nullptr;
};

TEST_F(LargeMapping, MatrixViewWritesWhereTheOffsetSays) {
  struct view_case {
    std::int64_t rows, i, j;
  };
  const view_case cases[] = {
      {50000, 50000, 50000},
      {INT32_MAX_ + 2, INT32_MAX_ + 1, 2},  // the ridge rows q + i with q = 2^31 - 1
      {46341, 46341, 46342},
      {INT32_MAX_, 1, 3},
  };
  double value = 1.0;
  for (const view_case& c : cases) {
    const matrix_view<double> m(base_, c.rows, c.j);
    const std::int64_t off = expected_offset(c.i, c.j, c.rows);
    ASSERT_LT(static_cast<std::size_t>(off), ELEMENTS);
    m(c.i, c.j) = value;
    EXPECT_EQ(base_[off], value) << c.rows << ": (" << c.i << ", " << c.j << ")";
    EXPECT_EQ(&m(c.i, c.j) - base_, off);
    value += 1.0;
  }
}

TEST_F(LargeMapping, PointListLongitudesAndVectorElements) {
  const std::int64_t n = INT32_MAX_;
  const point_list pts(base_, n);
  base_[(n - 1) + n] = 170.0;  // longitude of point n: element 2^32 - 2
  base_[n - 1] = -10.0;        // its latitude
  EXPECT_EQ(pts.lon_deg(n), 170.0);
  EXPECT_EQ(pts.lat_deg(n), -10.0);

  const index_t far = TWO_31 + 5;
  const vector_view<double> v(base_, far);
  v(far) = 3.5;
  EXPECT_EQ(base_[far - 1], 3.5);
  EXPECT_EQ(v.run(far, 1) - base_, far - 1);
}

// Debug and sanitizer builds stop at an access outside a view's extent;
// the extents are the counts, at least 1 (element 1 always exists).
TEST(ViewExtents, AccessOutsideTheCountsStopsCheckedBuilds) {
  if (!CHECK_EXTENTS) GTEST_SKIP() << "release build: extents are not checked";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  double cells[8] = {};
  const vector_view<double> v(cells, 3);
  v(1) = v(3) = 1.0;
  EXPECT_DEATH(v(4) = 1.0, "");
  EXPECT_DEATH(v(0) = 1.0, "");
  EXPECT_DEATH(v.run(2, 3), "");
  const vector_view<double> empty(cells, -2);
  empty(1) = 2.0;
  EXPECT_DEATH(empty(2) = 1.0, "");
  const matrix_view<double> m(cells, 2, 3);
  m(2, 3) = m(1, 1) = 1.0;
  EXPECT_DEATH(m(3, 1) = 1.0, "");
  EXPECT_DEATH(m(1, 4) = 1.0, "");
  EXPECT_DEATH(m.column_run(2, 1, 2), "");
  EXPECT_DEATH(m.row_run(1, 2, 3), "");
  const matrix_view<double> no_rows(cells, 0, 0);
  no_rows(1, 1) = 3.0;
  EXPECT_DEATH(no_rows(2, 1) = 1.0, "");
  const point_list pts(cells, 2);
  EXPECT_EQ(pts.lon_deg(2), cells[3]);
  EXPECT_DEATH(pts.lat_deg(3), "");
}

}  // namespace
}  // namespace sphkern
