# Each case: a file name under src/<folder>/, its include line, the folders allowed,
# and whether the check must refuse it (with a word its message must hold).
cmake_minimum_required(VERSION 3.21)
set(cases
  "core_process/a.cpp|#include \"platform/ascii.hpp\"|core_process,platform|pass|"
  "core_process/a.cpp|#include \"watchdog/marker.hpp\"|core_process,platform|refuse|does not depend on watchdog"
  "core_process/a.hpp|  #  include \"service/http.hpp\"|core_process|refuse|does not depend on service"
  "core_process/a.cpp|#include \"../watchdog/marker.hpp\"|core_process,watchdog|refuse|escapes the check"
  "core_process/a.cpp|#include \"platform/win/handle.hpp\"|core_process,platform|refuse|Windows header"
  "core_process/a.cpp|#include \"helper_log/log_writer_win.hpp\"|core_process,helper_log|refuse|Windows header"
  "core_process/a.cpp|#include <windows.h>|core_process|refuse|<windows.h>"
  "core_process/a_win.cpp|#include <windows.h>|core_process|pass|"
  "core_process/a_win.cpp|#include \"helper_log/log_writer_win.hpp\"|core_process,helper_log|pass|"
  "platform/win/a.hpp|#include \"platform/win/handle.hpp\"|platform|pass|"
  "core_process/a.cpp|#include \"digest_vectors.hpp\"|core_process|pass|"
  "core_process/a.cpp|#include <boost/asio/io_context.hpp>|core_process|pass|"
  "core_process/a.cpp|#include <watchdog/marker.hpp>|core_process|refuse|included with quotes"
  "core_process/a.cpp|#include <platform/ascii.hpp>|core_process,platform|refuse|included with quotes"
  "core_process/a.cpp|// #include \"watchdog/marker.hpp\" is not an include|core_process|pass|")
# The folders under src/ that the cases may name.
set(project core_process platform watchdog service helper_log)
set(failed 0)
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 line)
  list(GET parts 2 allowed)
  list(GET parts 3 expected)
  list(LENGTH parts count)
  set(word "")
  if(count GREATER 4)
    list(GET parts 4 word)
  endif()
  string(REPLACE "," ";" allowed "${allowed}")
  math(EXPR n "${n} + 1")
  set(file "${WORK}/${n}/src/${name}")
  set(stamp "${WORK}/${n}/stamp")
  file(REMOVE_RECURSE "${WORK}/${n}")
  file(WRITE "${file}" "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DNAME=lumenwick_test_subject "-DFILES=${file}" "-DALLOWED=${allowed}"
                          "-DPROJECT=${project}" -DSTAMP=${stamp} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass")
    if(NOT rc EQUAL 0 OR NOT EXISTS "${stamp}")
      message(SEND_ERROR "${name}: [${line}] was refused:\n${err}")
      set(failed 1)
    endif()
  else()
    string(FIND "${err}" "${word}" at)
    if(rc EQUAL 0 OR EXISTS "${stamp}" OR at EQUAL -1)
      message(SEND_ERROR "${name}: [${line}] was not refused with \"${word}\" (rc ${rc}):\n${err}")
      set(failed 1)
    endif()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "include check: some cases failed")
endif()
message(STATUS "include check: ${n} cases passed")
