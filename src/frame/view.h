// Non-owning views over caller memory, 1-based like the routines' own
// description.  A view never allocates and never outlives the call.
//
// All offsets are std::ptrdiff_t: a 50 000 x 50 000 matrix has 2.5e9
// elements, more than an int can index, and the row count that fixes the
// leading dimension may itself be a sum of two 32-bit counts.
#ifndef SPHKERN_FRAME_VIEW_H
#define SPHKERN_FRAME_VIEW_H

#include <cstddef>
#include <cstdint>

namespace sphkern {

using index_t = std::ptrdiff_t;

// A matrix with r rows has leading dimension max(r, 0): a negative count
// behaves as an empty dimension.
constexpr index_t leading_dimension(std::int64_t rows) {
  return rows > 0 ? static_cast<index_t>(rows) : 0;
}

// Element offset of 1-based (i, j) in a column-major matrix.
constexpr index_t column_major_offset(index_t i, index_t j, index_t ld) {
  return (i - 1) + (j - 1) * ld;
}

template <class T>
class vector_view {
 public:
  constexpr explicit vector_view(T* first) : first_(first) {}
  constexpr T& operator()(index_t i) const { return first_[i - 1]; }
  // Address of element i, for handing a run of elements to a block loop.
  constexpr T* at(index_t i) const { return first_ + (i - 1); }

 private:
  T* first_;
};

template <class T>
class matrix_view {
 public:
  constexpr matrix_view(T* first, std::int64_t rows)
      : first_(first), ld_(leading_dimension(rows)) {}
  constexpr T& operator()(index_t i, index_t j) const {
    return first_[column_major_offset(i, j, ld_)];
  }
  constexpr index_t leading_dim() const { return ld_; }

 private:
  T* first_;
  index_t ld_;
};

// An n x 2 point list in degrees: column 1 latitude, column 2 longitude.
class point_list {
 public:
  constexpr point_list(const double* first, std::int64_t n) : m_(first, n) {}
  constexpr double lat_deg(index_t i) const { return m_(i, 1); }
  constexpr double lon_deg(index_t i) const { return m_(i, 2); }

 private:
  matrix_view<const double> m_;
};

}  // namespace sphkern

#endif  // SPHKERN_FRAME_VIEW_H
