# The systemd unit as systemd reads it: systemd-analyze verify on the unit
# with ExecStart pointing at the program just built, and, where this
# systemd-analyze has it, the offline security review. Prints "skipped:"
# (the test is then skipped) when systemd-analyze cannot run here.
#   cmake -DSRC=... -DSERVE=... -DWORK=... -DANALYZE=... -P unit_test.cmake
cmake_minimum_required(VERSION 3.21)

if(NOT ANALYZE)
  message("skipped: systemd-analyze is not installed")
  return()
endif()
execute_process(COMMAND ${ANALYZE} --version RESULT_VARIABLE rc OUTPUT_VARIABLE version ERROR_QUIET)
if(NOT rc EQUAL 0)
  message("skipped: systemd-analyze does not run here")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(READ ${SRC}/packaging/nuvelka-serve@.service.in unit)
string(REPLACE "@NUVELKA_SERVE_BIN@" "${SERVE}" unit "${unit}")
set(file ${WORK}/nuvelka-serve@.service)
file(WRITE ${file} "${unit}")

# What a service needs to keep its word: the program by an absolute path,
# a stop timeout well below systemd's own, and files of its own user only.
foreach(want "\nExecStart=/[^ \n]+ --stop-timeout 840 --options-file /etc/nuvelka/%i.options\n"
             "\nTimeoutStopSec=15min\n" "\nUMask=0077\n" "\nType=notify\n")
  if(NOT unit MATCHES "${want}")
    message(FATAL_ERROR "the unit lacks ${want}")
  endif()
endforeach()

# The man page is not installed here: not looked for.
execute_process(COMMAND ${ANALYZE} verify --man=no ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (${rc}):\n${out}${err}")
endif()

execute_process(COMMAND ${ANALYZE} --help OUTPUT_VARIABLE help ERROR_QUIET)
if(help MATCHES "--offline")
  execute_process(COMMAND ${ANALYZE} security --offline=yes ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT out MATCHES "Overall exposure level for [^:]*: ([0-9.]+) ([A-Z]+)")
    message(FATAL_ERROR "systemd-analyze security (${rc}):\n${out}${err}")
  endif()
  message(STATUS "exposure ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  # 2.0 or less is what systemd calls OK; the unit scores 1.7.
  if(CMAKE_MATCH_1 GREATER 2.0)
    message(FATAL_ERROR "the unit's exposure is ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}:\n${out}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK})
