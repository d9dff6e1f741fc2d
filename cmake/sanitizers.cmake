# Sanitizer builds.  SPHKERN_SANITIZE=address instruments everything (the
# library, the literal references and the tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer, aborting at the first report so that undefined
# behaviour fails the test that met it; SPHKERN_SANITIZE=thread does the same
# with ThreadSanitizer.  The flags are global, set before any target, so that
# the shared library carries its sanitizer runtime as a host would load it.
set(SPHKERN_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan + UBSan) or thread")
set_property(CACHE SPHKERN_SANITIZE PROPERTY STRINGS "" address thread)

if(SPHKERN_SANITIZE STREQUAL "address")
  set(_sphkern_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(SPHKERN_SANITIZE STREQUAL "thread")
  set(_sphkern_sanitizer_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT SPHKERN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SPHKERN_SANITIZE must be empty, address or thread, not ${SPHKERN_SANITIZE}")
endif()

if(_sphkern_sanitizer_flags)
  # The shared library links with -z defs: with clang its sanitizer runtime
  # is not linked into shared objects, so the sanitizer builds use gcc.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(WARNING "sanitizer builds are set up for gcc; ${CMAKE_CXX_COMPILER_ID} may fail to link")
  endif()
  add_compile_options(${_sphkern_sanitizer_flags})
  add_link_options(${_sphkern_sanitizer_flags})
  add_compile_definitions(SPHKERN_SANITIZED=1)
endif()
