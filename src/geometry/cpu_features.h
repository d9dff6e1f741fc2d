// What the fast exact paths (the block power and the block cosine) ask of
// the machine at each call: a CPU with the instructions, and the default
// floating-point environment that their proofs assume.  Nothing is cached:
// every answer is read afresh.
#ifndef SPHKERN_GEOMETRY_CPU_FEATURES_H
#define SPHKERN_GEOMETRY_CPU_FEATURES_H

#include <cmath>  // also brings in the C library's version macros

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

}  // namespace sphkern::geometry

#endif  // SPHKERN_GEOMETRY_CPU_FEATURES_H
