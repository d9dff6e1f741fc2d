# Stack use of every library function.  -fstack-usage writes, beside each
# object file, a .su file with one line per function: its frame size and
# whether that size is static, bounded or dynamic.  gcc can also write the
# call graph with those sizes (.ci files), from which the test of the stack
# adds up the deepest chain under each exported routine.
option(SPHKERN_STACK_USAGE "Report the stack use of every library function" OFF)

if(SPHKERN_STACK_USAGE)
  target_compile_options(sphkern_objects PRIVATE -fstack-usage)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 10)
    target_compile_options(sphkern_objects PRIVATE -fcallgraph-info=su)
  endif()
  set(SPHKERN_STACK_USAGE_DIR "${PROJECT_BINARY_DIR}/CMakeFiles/sphkern_objects.dir")
endif()
