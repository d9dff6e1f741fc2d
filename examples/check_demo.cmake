# Runs the fitting demo once and checks what it leaves behind.
#   DEMO    the demo program        OUT    its output folder (emptied first)
#   ARGS    its other arguments     LEVELS the number of levels asked for
#   TRUTH   ON for the built-in data set (expects the truth and error maps)
#   SAME_RESIDUAL_AS  optional: the printed output of another run, whose
#           residual rms this run must repeat exactly
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${DEMO} --out ${OUT} ${ARGS}
                RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
message("${stdout}")
file(WRITE ${OUT}/stdout.txt "${stdout}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "demo exited with ${status}:\n${stderr}")
endif()

set(expected field.png grid.csv centers.csv observations.csv)
foreach(l RANGE 1 ${LEVELS})
  list(APPEND expected level-${l}.png)
endforeach()
if(TRUTH)
  list(APPEND expected true-field.png error.png)
endif()
foreach(name ${expected})
  if(NOT EXISTS ${OUT}/${name})
    message(FATAL_ERROR "demo did not write ${OUT}/${name}")
  endif()
  file(SIZE ${OUT}/${name} size)
  if(size EQUAL 0)
    message(FATAL_ERROR "${OUT}/${name} is empty")
  endif()
endforeach()

# A PNG starts with its 8-byte signature.
file(READ ${OUT}/field.png signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "field.png is not a PNG (starts with ${signature})")
endif()

# The grid: a header and one line per grid point of the 360 x 181 grid.
file(STRINGS ${OUT}/grid.csv lines)
list(LENGTH lines count)
if(NOT count EQUAL 65161)
  message(FATAL_ERROR "grid.csv has ${count} lines, expected 65161")
endif()

foreach(part "summary" "residual rms at the observations")
  string(FIND "${stdout}" "${part}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the demo's output lacks \"${part}\"")
  endif()
endforeach()

# Reading back the observations a run wrote (every value with 17 digits)
# must give the same fit, to the printed digit.
if(SAME_RESIDUAL_AS)
  file(READ ${SAME_RESIDUAL_AS} other)
  set(pattern "residual rms at the observations: [^\n]*")
  string(REGEX MATCH "${pattern}" mine "${stdout}")
  string(REGEX MATCH "${pattern}" theirs "${other}")
  if(NOT mine STREQUAL theirs OR mine STREQUAL "")
    message(FATAL_ERROR "reading the data back changed the fit: \"${mine}\" vs \"${theirs}\"")
  endif()
endif()

# Every observation with its fitted value and residual.
file(STRINGS ${OUT}/observations.csv header LIMIT_COUNT 1)
if(NOT header MATCHES "^lat_deg,lon_deg,value,fitted,residual")
  message(FATAL_ERROR "observations.csv lacks the fitted values and residuals: ${header}")
endif()
