# cmake -DPROGRAM=<path> -P check_exports.cmake
# Peers load the Paxos and lease handler records by name: the program's
# dynamic symbol table must hold paxos_msg_ops and lease_msg_ops as defined
# data objects (unmangled, not functions).
cmake_minimum_required(VERSION 3.25)
if(NOT PROGRAM)
  message(FATAL_ERROR "usage: cmake -DPROGRAM=<program> -P check_exports.cmake")
endif()
execute_process(COMMAND nm -D --defined-only ${PROGRAM}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${PROGRAM}: ${err}")
endif()

set(required paxos_msg_ops lease_msg_ops)
string(REPLACE "\n" ";" lines "${out}")
set(missing)
set(wrong)
foreach(name IN LISTS required)
  set(type)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ${name}$")
      set(type ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT type)
    list(APPEND missing ${name})
  elseif(NOT type MATCHES "^[DBR]$")
    list(APPEND wrong "${name} (${type})")
  endif()
endforeach()

if(missing OR wrong)
  string(REPLACE ";" " " missing "${missing}")
  string(REPLACE ";" ", " wrong "${wrong}")
  message(FATAL_ERROR "exports of ${PROGRAM}:\n  missing: ${missing}\n  not data: ${wrong}")
endif()
message(STATUS "exports of ${PROGRAM}: paxos_msg_ops and lease_msg_ops are data objects")
