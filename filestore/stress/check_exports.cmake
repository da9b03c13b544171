# cmake -DPROGRAM=<path> [-DEXTRA_NM=<file>] -P check_exports.cmake
# The program's dynamic symbol table, without the C library's versioned
# imports and a sanitizer runtime's own symbols, must hold lsm_default_options
# and fs_* functions only, among them every public call of the file store.
# EXTRA_NM names a file of further lines in the format of nm, checked as if
# the program had them.
cmake_minimum_required(VERSION 3.25)
if(NOT PROGRAM)
  message(FATAL_ERROR "usage: cmake -DPROGRAM=<program> [-DEXTRA_NM=<file>] -P check_exports.cmake")
endif()
execute_process(COMMAND nm -D --defined-only ${PROGRAM}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${PROGRAM}: ${err}")
endif()
if(EXTRA_NM)
  file(READ ${EXTRA_NM} extra_nm)
  string(APPEND out "${extra_nm}")
endif()

set(required lsm_default_options
    fs_instance_alloc fs_set_readonly fs_set_disk fs_set_disk_fd fs_set_disk_zbd fs_set_cache
    fs_set_cache_fd fs_set_cache_zbd fs_set_pmem fs_set_pmem_fd fs_set_lsm_cache_size fs_open_disk_fd
    fs_init fs_sync_all fs_shutdown fs_instance_free fs_get_free_space fs_get_user_data_size
    fs_get_disk_info
    fs_open fs_close fs_create fs_unlink fs_lookup fs_read fs_write fs_write_zero fs_truncate fs_fsync
    fs_fsync_to fs_get_seq fs_get_synced_seq fs_fiemap fs_write_meta fs_read_meta
    fs_check_consistency fs_dump_stats fs_dump_kv_stats)

string(REPLACE "\n" ";" lines "${out}")
set(found)
set(extra)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  # name@VERSION: an import the dynamic linker needs, not ours.
  if(name MATCHES "@")
    continue()
  endif()
  # What -fsanitize links in exports itself.
  if(name MATCHES "^__(asan|ubsan|tsan|lsan|sanitizer)_")
    continue()
  endif()
  if(name STREQUAL "lsm_default_options" AND type MATCHES "^[RD]$")
    list(APPEND found ${name})
  elseif(name MATCHES "^fs_" AND type STREQUAL "T")
    list(APPEND found ${name})
  else()
    list(APPEND extra "${name} (${type})")
  endif()
endforeach()

set(missing)
foreach(name IN LISTS required)
  if(NOT name IN_LIST found)
    list(APPEND missing ${name})
  endif()
endforeach()

list(LENGTH found nfound)
if(missing OR extra)
  string(REPLACE ";" " " missing "${missing}")
  string(REPLACE ";" ", " extra "${extra}")
  message(FATAL_ERROR "exports of ${PROGRAM}:\n  missing: ${missing}\n  extra: ${extra}")
endif()
message(STATUS "exports of ${PROGRAM}: ${nfound} symbols, all of them lsm_default_options or fs_* functions")
