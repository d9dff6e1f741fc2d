// Non-owning views over caller memory, 1-based like the routines' own
// description.  A view never allocates and never outlives the call.  Every
// entry point wraps the caller's arrays in views, and every subsystem reads
// and writes them through views: the shift from 1-based element to 0-based
// offset is made here and nowhere else.
//
// All offsets are std::ptrdiff_t: a 50 000 x 50 000 matrix has 2.5e9
// elements, more than an int can index, and the row count that fixes the
// leading dimension may itself be a sum of two 32-bit counts.
//
// A view knows its extent, the elements its count arguments give it (at
// least one: every array argument has room for element 1, which several
// routines store to whatever the counts).  Debug and sanitizer builds check
// every access against it and stop at the first one outside; release builds
// compile the checks out, so a view costs what a pointer costs.
#ifndef SPHKERN_FRAME_VIEW_H
#define SPHKERN_FRAME_VIEW_H

#include <cstddef>
#include <cstdint>

#if !defined(SPHKERN_CHECK_EXTENTS)
#if !defined(NDEBUG) || defined(SPHKERN_SANITIZED) || defined(__SANITIZE_ADDRESS__) || \
    defined(__SANITIZE_THREAD__)
#define SPHKERN_CHECK_EXTENTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SPHKERN_CHECK_EXTENTS 1
#endif
#endif
#endif
#if !defined(SPHKERN_CHECK_EXTENTS)
#define SPHKERN_CHECK_EXTENTS 0
#endif

namespace sphkern {

using index_t = std::ptrdiff_t;

inline constexpr bool CHECK_EXTENTS = SPHKERN_CHECK_EXTENTS;

// Stops the program (a trap, which nothing can mistake for a result) when
// a checked access falls outside its view.
constexpr void check_extent(bool inside) {
  if constexpr (CHECK_EXTENTS) {
    if (!inside) __builtin_trap();
  }
}

// A matrix with r rows has leading dimension max(r, 0): a negative count
// behaves as an empty dimension.
constexpr index_t leading_dimension(std::int64_t rows) {
  return rows > 0 ? static_cast<index_t>(rows) : 0;
}

// Element offset of 1-based (i, j) in a column-major matrix.
constexpr index_t column_major_offset(index_t i, index_t j, index_t ld) {
  return (i - 1) + (j - 1) * ld;
}

// The elements a count gives an array argument: the count, and at least 1.
constexpr index_t extent_of(std::int64_t count) {
  return count > 1 ? static_cast<index_t>(count) : 1;
}

// A vector of `count` elements, element 1 first.
template <class T>
class vector_view {
 public:
  constexpr vector_view(T* first, std::int64_t count) : first_(first), extent_(extent_of(count)) {}

  constexpr T& operator()(index_t i) const {
    check_extent(i >= 1 && i <= extent_);
    return first_[i - 1];
  }

  // The address of element i, for handing elements i .. i + count - 1 to a
  // block loop.
  constexpr T* run(index_t i, index_t count) const {
    check_extent(count <= 0 || (i >= 1 && i + count - 1 <= extent_));
    return first_ + (i - 1);
  }

  constexpr index_t extent() const { return extent_; }

 private:
  T* first_;
  index_t extent_;
};

// A rows x cols column-major matrix with leading dimension max(rows, 0).
template <class T>
class matrix_view {
 public:
  constexpr matrix_view(T* first, std::int64_t rows, std::int64_t cols)
      : first_(first),
        ld_(leading_dimension(rows)),
        rows_(extent_of(rows)),
        cols_(extent_of(cols)) {}

  constexpr T& operator()(index_t i, index_t j) const {
    check_extent(i >= 1 && i <= rows_ && j >= 1 && j <= cols_);
    return first_[column_major_offset(i, j, ld_)];
  }

  // The address of (i, j), for handing (i .. i + count - 1, j) to a block
  // loop.
  constexpr T* column_run(index_t i, index_t j, index_t count) const {
    check_extent(count <= 0 || (i >= 1 && i + count - 1 <= rows_ && j >= 1 && j <= cols_));
    return first_ + column_major_offset(i, j, ld_);
  }

  // The address of (i, j), for handing (i, j .. j + count - 1), element k
  // at k * leading_dim(), to a block loop.
  constexpr T* row_run(index_t i, index_t j, index_t count) const {
    check_extent(count <= 0 || (i >= 1 && i <= rows_ && j >= 1 && j + count - 1 <= cols_));
    return first_ + column_major_offset(i, j, ld_);
  }

  constexpr index_t leading_dim() const { return ld_; }

 private:
  T* first_;
  index_t ld_;
  index_t rows_;
  index_t cols_;
};

// An n x 2 point list in degrees: column 1 latitude, column 2 longitude.
class point_list {
 public:
  constexpr point_list(const double* first, std::int64_t n) : m_(first, n, 2) {}
  constexpr double lat_deg(index_t i) const { return m_(i, 1); }
  constexpr double lon_deg(index_t i) const { return m_(i, 2); }

 private:
  matrix_view<const double> m_;
};

}  // namespace sphkern

#endif  // SPHKERN_FRAME_VIEW_H
