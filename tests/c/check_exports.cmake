# Fails unless the shared object SO exports exactly the twelve functions,
# each with the default version NUVELKA_1.0.
execute_process(COMMAND nm -D --defined-only ${SO} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${SO}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" sym "${line}")
  if(sym STREQUAL "NUVELKA_1.0")
    continue()  # the version definition itself
  endif()
  list(APPEND found "${sym}")
endforeach()
list(SORT found)
set(want nuvelka_connect@@NUVELKA_1.0 nuvelka_disconnect@@NUVELKA_1.0 nuvelka_disk_state@@NUVELKA_1.0
    nuvelka_flush@@NUVELKA_1.0 nuvelka_last_error@@NUVELKA_1.0 nuvelka_mount@@NUVELKA_1.0
    nuvelka_mount_ex@@NUVELKA_1.0 nuvelka_start@@NUVELKA_1.0 nuvelka_stats@@NUVELKA_1.0
    nuvelka_stop@@NUVELKA_1.0 nuvelka_unmount@@NUVELKA_1.0 nuvelka_version@@NUVELKA_1.0)
list(SORT want)
if(NOT found STREQUAL want)
  message(FATAL_ERROR "exported symbols differ:\n got: ${found}\nwant: ${want}")
endif()
message(STATUS "exports ok: ${found}")
