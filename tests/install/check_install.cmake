# Steps of the install tests, run with cmake -P (see CMakeLists.txt here).
#   STEP=install       install BUILD_DIR into a fresh PREFIX, check its layout
#   STEP=find_package  build and run the consumer through find_package(sphkern)
#   STEP=pkg_config    the same through pkg-config, and once more with a bare
#                      compiler line from `pkg-config --cflags --libs`

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "$ ${ARGN}\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${PREFIX}/${path}")
  endif()
endfunction()

function(expect_symlink path target)
  if(NOT IS_SYMLINK "${PREFIX}/${path}")
    message(FATAL_ERROR "${PREFIX}/${path} is not a symbolic link")
  endif()
  file(READ_SYMLINK "${PREFIX}/${path}" points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${path} points to ${points_to}, not ${target}")
  endif()
endfunction()

# The consumer must have loaded the installed library, not the build tree's.
function(expect_loaded_from_prefix output)
  if(NOT output MATCHES "loaded ([^\n]*libsphkern[^\n]*)")
    message(FATAL_ERROR "the consumer did not report its libsphkern")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" loaded)
  file(REAL_PATH "${PREFIX}/${LIBDIR}/libsphkern.so.${VERSION}" installed)
  if(NOT loaded STREQUAL installed)
    message(FATAL_ERROR "the consumer loaded ${loaded}, not the installed ${installed}")
  endif()
endfunction()

string(REGEX MATCH "^[0-9]+" MAJOR "${VERSION}")

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE "${PREFIX}")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}")
  expect_file(${INCLUDEDIR}/sphkern.h)
  expect_file(${LIBDIR}/libsphkern.so.${VERSION})
  expect_symlink(${LIBDIR}/libsphkern.so.${MAJOR} libsphkern.so.${VERSION})
  expect_symlink(${LIBDIR}/libsphkern.so libsphkern.so.${MAJOR})
  foreach(f sphkernConfig.cmake sphkernConfigVersion.cmake sphkernTargets.cmake)
    expect_file(${CMAKEDIR}/${f})
  endforeach()
  expect_file(${PKGCONFIGDIR}/sphkern.pc)
  # The SONAME is what programs linked against the library record.
  find_program(READELF readelf)
  if(READELF)
    run(${READELF} -d "${PREFIX}/${LIBDIR}/libsphkern.so.${VERSION}")
    if(NOT run_output MATCHES "SONAME[^\n]*\\[libsphkern\\.so\\.${MAJOR}\\]")
      message(FATAL_ERROR "libsphkern.so.${VERSION} does not carry SONAME libsphkern.so.${MAJOR}")
    endif()
  endif()
  # The installed header is the public one and stands alone.
  file(READ "${PREFIX}/${INCLUDEDIR}/sphkern.h" header)
  foreach(routine cov_ disboun_ ls_ ridge_ sbf_ sedisboun_ seselc_)
    if(NOT header MATCHES "void ${routine}\\(")
      message(FATAL_ERROR "installed sphkern.h does not declare ${routine}")
    endif()
  endforeach()

elseif(STEP STREQUAL "find_package")
  file(REMOVE_RECURSE "${CONSUMER_BUILD}")
  run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE}" -B "${CONSUMER_BUILD}" -G "${GENERATOR}"
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX}
      -DSPHKERN_CONSUMER_MODE=find_package)
  if(NOT run_output MATCHES "sphkern ${VERSION} from ${PREFIX}/")
    message(FATAL_ERROR "find_package(sphkern) did not find version ${VERSION} in ${PREFIX}")
  endif()
  run(${CMAKE_COMMAND} --build "${CONSUMER_BUILD}")
  # No library path set: the imported target's full path gives the program
  # its run path into the prefix.
  run("${CONSUMER_BUILD}/consumer")
  expect_loaded_from_prefix("${run_output}")

elseif(STEP STREQUAL "pkg_config")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf)
  if(NOT PKG_CONFIG)
    message("SKIPPED: no pkg-config program found (install pkgconf)")
    return()
  endif()
  set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${PKGCONFIGDIR}")
  set(ENV{LD_LIBRARY_PATH} "${PREFIX}/${LIBDIR}")
  run(${PKG_CONFIG} --modversion sphkern)
  string(STRIP "${run_output}" modversion)
  if(NOT modversion STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config reports version ${modversion}, not ${VERSION}")
  endif()

  file(REMOVE_RECURSE "${CONSUMER_BUILD}")
  run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE}" -B "${CONSUMER_BUILD}" -G "${GENERATOR}"
      -DCMAKE_C_COMPILER=${C_COMPILER} -DSPHKERN_CONSUMER_MODE=pkg_config)
  run(${CMAKE_COMMAND} --build "${CONSUMER_BUILD}")
  run("${CONSUMER_BUILD}/consumer")
  expect_loaded_from_prefix("${run_output}")

  # A plain compiler line, as a Makefile would write it.
  run(${PKG_CONFIG} --cflags --libs sphkern)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} "${CONSUMER_SOURCE}/consumer.c" ${flags} -lm
      -o "${CONSUMER_BUILD}/consumer-plain")
  run("${CONSUMER_BUILD}/consumer-plain")
  expect_loaded_from_prefix("${run_output}")

else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
