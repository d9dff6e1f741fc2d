#include "geometry/cpu_features.h"

#include <cstdint>

#if SPHKERN_X86_GLIBC
#include <cpuid.h>
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)  // glibc 2.33 and later
// The header is C and spells its return type _Bool, which g++ takes as an
// extension and clang++ rejects; for clang the C type is C++'s bool.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define SPHKERN_LOADER_RECORD 1
#endif
#endif

namespace sphkern::geometry {

#if SPHKERN_X86_GLIBC

namespace {

// The OS saves and restores the YMM registers (XCR0 bits 1 and 2, SSE and
// AVX state); only then may AVX, FMA and AVX2 instructions be used.  Call
// only when cpuid reports OSXSAVE.
bool os_saves_ymm_state() {
  std::uint32_t low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 0x6u) == 0x6u;
}

// MXCSR with every exception masked, round to nearest, and neither
// flush-to-zero nor denormals-are-zero.  (Masked exceptions also keep the
// vector forms, which compute on every lane before they know which lanes
// they keep, from trapping.)
constexpr unsigned MXCSR_CONTROL_BITS = 0xffc0u;
constexpr unsigned MXCSR_DEFAULT_CONTROL = 0x1f80u;

}  // namespace

bool cpu_runs_fma_by_cpuid() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool fma = ecx & bit_FMA, avx = ecx & bit_AVX, osxsave = ecx & bit_OSXSAVE;
  return fma && avx && osxsave && os_saves_ymm_state();
}

bool cpu_runs_avx2_fma_by_cpuid() {
  if (!cpu_runs_fma_by_cpuid()) return false;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ebx & bit_AVX2;
}

// The loader of the C library has read cpuid and XCR0 already, before any
// code of ours runs, and keeps what it found; reading that record costs a
// few nanoseconds, where cpuid under a hypervisor traps and costs
// microseconds, as much as a whole block.  "Active" means the CPU has the
// feature and the OS saves its registers.
#ifdef SPHKERN_LOADER_RECORD
bool cpu_runs_fma_by_loader_record() { return CPU_FEATURE_ACTIVE(FMA); }
bool cpu_runs_avx2_fma_by_loader_record() {
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA);
}
#else
bool cpu_runs_fma_by_loader_record() { return cpu_runs_fma_by_cpuid(); }
bool cpu_runs_avx2_fma_by_loader_record() { return cpu_runs_avx2_fma_by_cpuid(); }
#endif

bool default_float_environment() {
  return (_mm_getcsr() & MXCSR_CONTROL_BITS) == MXCSR_DEFAULT_CONTROL;
}

bool block_path_supported(block_path path, bool fast_in_build) {
  switch (path) {
    case block_path::platform:
      return true;
    case block_path::fma_scalar:
      return fast_in_build && cpu_runs_fma_by_loader_record();
    case block_path::avx2_fma:
      return fast_in_build && cpu_runs_avx2_fma_by_loader_record();
  }
  return false;
}

block_path block_path_for_call(bool fast_in_build) {
  if (fast_in_build && default_float_environment()) {
    if (cpu_runs_avx2_fma_by_loader_record()) return block_path::avx2_fma;
    if (cpu_runs_fma_by_loader_record()) return block_path::fma_scalar;
  }
  return block_path::platform;
}

#else  // not x86-64 with glibc 2.28 or later

bool cpu_runs_fma_by_cpuid() { return false; }
bool cpu_runs_avx2_fma_by_cpuid() { return false; }
bool cpu_runs_fma_by_loader_record() { return false; }
bool cpu_runs_avx2_fma_by_loader_record() { return false; }
bool default_float_environment() { return false; }
bool block_path_supported(block_path path, bool) { return path == block_path::platform; }
block_path block_path_for_call(bool) { return block_path::platform; }

#endif

}  // namespace sphkern::geometry
