// Doubles as their bit patterns, for the tests and soaks that compare
// results bit for bit and report the values that differ.
#ifndef SPHKERN_TEST_SUPPORT_BITS_H
#define SPHKERN_TEST_SUPPORT_BITS_H

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace sphkern_test {

inline std::uint64_t bits_of(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline double from_bits(std::uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// A double as a hexadecimal float with its bit pattern, for failure
// messages: two values that print alike in decimal still read apart.
inline std::string hex(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a (0x%016" PRIx64 ")", v, bits_of(v));
  return text;
}

}  // namespace sphkern_test

#endif  // SPHKERN_TEST_SUPPORT_BITS_H
