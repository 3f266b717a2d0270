# Installs the build into a scratch prefix and rates the installed service unit with
# systemd's offline security analysis; fails when its exposure is above MAX_EXPOSURE
# (tenths, as systemd-analyze prints it: 25 is 2.5). Run by ctest (packaging_security).
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message(STATUS "SKIP: systemd-analyze not found (Debian package systemd), the unit is not rated")
  return()
endif()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(unit ${PREFIX}/${UNIT_DIR}/zelkora-pam.service)

# The unit must load without complaints about unknown or misspelt settings: a setting
# systemd does not know is ignored at run time, and the rating would count it anyway.
execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${unit}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCHALL "[^\n]*(Unknown|unknown|Invalid|invalid|Failed to parse|ignoring)[^\n]*" bad "${out}")
if(bad)
  message(FATAL_ERROR "systemd-analyze verify objects to the service unit:\n${out}")
endif()

# The ceilings are outside the rating: whatever grows the agent (a hostile peer's replies,
# tasks) must stop at the unit's own limits, and no core may write the key to disk.
file(READ ${unit} unit_text)
foreach(setting "MemoryMax=[0-9]+[KMG]?\n" "TasksMax=[0-9]+\n" "LimitCORE=0\n")
  if(NOT unit_text MATCHES "\n${setting}")
    message(FATAL_ERROR "the service unit lacks a ceiling: ${setting}")
  endif()
endforeach()

execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=true --no-pager ${unit}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT out MATCHES "Overall exposure level for zelkora-pam.service: ([0-9]+)\\.([0-9])")
  message(FATAL_ERROR "no overall exposure in the analysis (exit ${rc}):\n${out}\n${err}")
endif()
math(EXPR tenths "${CMAKE_MATCH_1} * 10 + ${CMAKE_MATCH_2}")
if(tenths GREATER MAX_EXPOSURE)
  message(FATAL_ERROR "service unit exposure ${CMAKE_MATCH_1}.${CMAKE_MATCH_2} is above the limit "
                      "(${MAX_EXPOSURE} tenths):\n${out}")
endif()
message(STATUS "service unit exposure ${CMAKE_MATCH_1}.${CMAKE_MATCH_2} (limit ${MAX_EXPOSURE} tenths)")
file(REMOVE_RECURSE ${PREFIX})
