// What the fast exact paths (the block power and the block cosine) ask of
// the machine at each call: a CPU with the instructions, and the default
// floating-point environment that their proofs assume.  Nothing is cached:
// every answer is read afresh.
#ifndef SPHKERN_GEOMETRY_CPU_FEATURES_H
#define SPHKERN_GEOMETRY_CPU_FEATURES_H

#include <cmath>  // also brings in the C library's version macros
#include <type_traits>

// The fast paths rest on error bounds of the C library's pow and cos in
// glibc 2.28 and later, and use x86-64 instructions.  Elsewhere the checks
// below all answer false.
#if defined(__x86_64__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
#define SPHKERN_X86_GLIBC 1
#else
#define SPHKERN_X86_GLIBC 0
#endif

namespace sphkern::geometry {

// The CPU feature checks: from the record of the CPU's features that the C
// library's loader keeps, and straight from the cpuid instruction.  They
// agree; the first is used per call because cpuid may trap to a hypervisor
// and cost microseconds.
bool cpu_runs_avx2_fma_by_loader_record();
bool cpu_runs_avx2_fma_by_cpuid();
bool cpu_runs_fma_by_loader_record();
bool cpu_runs_fma_by_cpuid();

// Round to nearest, no flush-to-zero, no denormals-are-zero, every
// exception masked: the environment the C library's stated error bounds
// hold in and the fast paths' proofs assume.
bool default_float_environment();

// The ways a fast exact block function (the block power, the block cosine)
// can run.  Every way gives, element by element, exactly the bits of the
// platform function it stands for.
enum class block_path {
  platform,    // a loop of platform calls
  fma_scalar,  // one element at a time, with hardware fused multiply-add
  avx2_fma,    // four elements at a time, with AVX2 and fused multiply-add
};

// Whether this CPU can take the path, for a function whose fast paths this
// build has (fast_in_build); the platform path always can.
bool block_path_supported(block_path path, bool fast_in_build);

// The path a block taken now goes: the fastest one the CPU has, or the
// platform path whenever the build lacks the fast paths or the
// floating-point environment is not the default one, which their proofs
// assume.  Asked afresh for every block: nothing is cached, and the answer
// follows the caller's environment at the time of the call.
block_path block_path_for_call(bool fast_in_build);

// The three forms of one block function, one a path.
template <class... Args>
struct block_forms {
  void (*avx2_fma)(Args...);
  void (*fma_scalar)(Args...);
  void (*platform)(Args...);
};

// Runs the form the path names, which must be supported.
template <class... Args>
void run_block_on(block_path path, const block_forms<Args...>& forms,
                  std::type_identity_t<Args>... args) {
  switch (path) {
    case block_path::avx2_fma:
      return forms.avx2_fma(args...);
    case block_path::fma_scalar:
      return forms.fma_scalar(args...);
    case block_path::platform:
      break;
  }
  forms.platform(args...);
}

}  // namespace sphkern::geometry

#endif  // SPHKERN_GEOMETRY_CPU_FEATURES_H
