// Test arrays with guard cells, and bitwise comparison.
//
// Every argument of a routine under test lives in its own buffer with guard
// cells before and after it, all pre-filled with seeded random values.  The
// fast routine and the literal reference get identical copies; afterwards
// every cell, guards included, must agree bit for bit, so a write outside
// the named elements, a missed write or a different rounding all show.
#ifndef SPHKERN_TESTS_GUARDED_H
#define SPHKERN_TESTS_GUARDED_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/bits.h"

namespace sphkern_test {

constexpr std::size_t GUARD = 3;

template <class T>
class guarded {
 public:
  guarded() = default;
  explicit guarded(std::size_t count) : count_(count), cells_(count + 2 * GUARD) {}

  T* data() { return cells_.data() + GUARD; }
  const T* data() const { return cells_.data() + GUARD; }
  T& operator[](std::size_t k) { return data()[k]; }
  const T& operator[](std::size_t k) const { return data()[k]; }
  std::size_t size() const { return count_; }
  std::vector<T>& cells() { return cells_; }
  const std::vector<T>& cells() const { return cells_; }

 private:
  std::size_t count_ = 0;
  std::vector<T> cells_;
};

// Room for at least one element, as every routine may store to element 1.
inline std::size_t room(std::int64_t count) { return count > 1 ? std::size_t(count) : 1; }

template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Fills every cell (guards too) with values a test can tell apart.
inline void fill_random(guarded<double>& g, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-9.0, 9.0);
  for (double& v : g.cells()) v = u(rng);
}
inline void fill_random(guarded<std::int32_t>& g, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::int32_t> u(-1000, 1000);
  for (std::int32_t& v : g.cells()) v = u(rng);
}

// Index (relative to element 0, guards negative or >= size) of the first
// cell whose bits differ, or a description of "none".
template <class T>
::testing::AssertionResult cells_agree(const char* name, const guarded<T>& fast,
                                       const guarded<T>& ref) {
  for (std::size_t c = 0; c < fast.cells().size(); ++c) {
    if (!same_bits(fast.cells()[c], ref.cells()[c])) {
      const long long k = static_cast<long long>(c) - static_cast<long long>(GUARD);
      std::ostringstream os;
      os.precision(17);
      os << name << " differs at element " << k + 1 << " (1-based"
         << (k < 0 || k >= static_cast<long long>(fast.size()) ? ", a guard cell" : "")
         << "): fast " << fast.cells()[c] << ", reference " << ref.cells()[c];
      return ::testing::AssertionFailure() << os.str();
    }
  }
  return ::testing::AssertionSuccess();
}

template <class T>
::testing::AssertionResult scalar_agrees(const char* name, T fast, T ref) {
  if (same_bits(fast, ref)) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os.precision(17);
  os << name << ": fast " << fast << ", reference " << ref;
  return ::testing::AssertionFailure() << os.str();
}

// Distance in units in the last place between two finite doubles of the
// same sign.
inline std::int64_t ulp_distance(double a, double b) {
  auto key = [](double v) {
    std::int64_t i;
    std::memcpy(&i, &v, sizeof i);
    return i < 0 ? std::int64_t(0x8000000000000000ULL) - i : i;
  };
  const std::int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

}  // namespace sphkern_test

#endif  // SPHKERN_TESTS_GUARDED_H
