# Which way the library's dependencies run, and a check that they still do.
#
#   entry points   src/frame/entries.cpp (and the public header)
#        |
#   subsystems     src/fit  src/field  src/select   (none includes another)
#        |
#   geometry       src/geometry                     (angles, kernel, power)
#        |
#   views          src/frame/view.h                 (includes nothing of ours)
#
# A file may include its own subsystem's files and any layer below its own,
# never one above it nor a sibling subsystem.  Run as
#   cmake -DSOURCE_DIR=<the source tree> -P include_order.cmake
# and fails, naming file and line, on the first include against the order.
cmake_minimum_required(VERSION 3.20)

# The layer of a file (or an included path) relative to src/: a number,
# higher above lower, and the unit it belongs to.
function(layer_of path out_rank out_unit)
  if(path MATCHES "^frame/view\\.h$")
    set(rank 0)
    set(unit views)
  elseif(path MATCHES "^geometry/")
    set(rank 1)
    set(unit geometry)
  elseif(path MATCHES "^(fit|field|select)/")
    set(rank 2)
    set(unit ${CMAKE_MATCH_1})
  elseif(path MATCHES "^frame/entries\\.cpp$" OR path STREQUAL "sphkern.h")
    set(rank 3)
    set(unit entries)
  else()
    set(rank -1)
    set(unit unknown)
  endif()
  set(${out_rank} ${rank} PARENT_SCOPE)
  set(${out_unit} ${unit} PARENT_SCOPE)
endfunction()

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "include_order: give -DSOURCE_DIR=<source tree>")
endif()
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
set(failures 0)
set(arrows 0)
foreach(file ${files})
  layer_of(${file} file_rank file_unit)
  if(file_rank LESS 0)
    message(SEND_ERROR "include_order: src/${file} lies in no layer; add it to the table")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    layer_of(${included} inc_rank inc_unit)
    math(EXPR arrows "${arrows} + 1")
    if(inc_unit STREQUAL file_unit)
      continue()
    endif()
    if(inc_rank LESS 0 OR NOT inc_rank LESS file_rank)
      message(SEND_ERROR
        "include_order: src/${file} (${file_unit}) includes \"${included}\" (${inc_unit}), "
        "against the order entries -> fit/field/select -> geometry -> views")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "include_order: ${failures} include(s) against the order")
endif()
list(LENGTH files file_count)
message(STATUS "include_order: ${arrows} includes in ${file_count} files, all in order")
