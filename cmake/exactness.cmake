# Results are defined bit for bit by the order of their roundings, so the
# library (and the literal reference it is tested against) is compiled
# without contraction of a * b + c into a fused multiply-add and without any
# fast-math licence, whatever the user puts in CMAKE_CXX_FLAGS: these options
# come after the user's flags on every compile line and override them.
add_library(sphkern_exact INTERFACE)
target_compile_options(sphkern_exact INTERFACE
  -ffp-contract=off
  -fno-fast-math
  -fno-unsafe-math-optimizations
  -fno-associative-math
  -fno-reciprocal-math
  -fno-finite-math-only
  -fsigned-zeros)
