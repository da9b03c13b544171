# Test and program helpers shared by every directory.
include(GoogleTest)
find_package(GTest REQUIRED)

# ruk_add_gtest(<target> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...]
#               [NETNS <Suite>...] [TIMEOUT s])
# Builds a GoogleTest binary and registers each of its tests with CTest.
# The default label is "quick"; slow cases go into a binary labelled "slow".
# RESOURCE_LOCK keeps each of its tests from running beside others holding
# the same lock.
# NETNS: the tests open sockets, so they run in a network namespace of the
# program runner instead of being discovered: each listed suite becomes one
# entry <target>.<Suite> labelled net and quick (plus LABELS). An entry whose
# filter selects no test fails, so a misspelt suite cannot pass unseen.
# TIMEOUT: the time limit of each NETNS entry (scaled as ruk_program_test's).
function(ruk_add_gtest target)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;NETNS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_link_options(${target} PRIVATE -rdynamic)
  if(A_NETNS)
    set(labels net quick ${A_LABELS})
    list(REMOVE_DUPLICATES labels)
    set(lock)
    if(A_RESOURCE_LOCK)
      set(lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
    endif()
    if(A_TIMEOUT)
      list(APPEND lock TIMEOUT ${A_TIMEOUT})
    endif()
    foreach(suite IN LISTS A_NETNS)
      ruk_program_test(${target}.${suite} PROGRAM ${target} ARGS --gtest_filter=${suite}.*
                       LABELS ${labels} ${lock}
                       RUNNER --fail-line "0 tests from 0 test suites ran")
    endforeach()
    return()
  endif()
  if(NOT A_LABELS)
    set(A_LABELS quick)
  endif()
  # A slow binary may repeat a quick case at full size under the same name.
  set(lock)
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  set(prefix "")
  if("slow" IN_LIST A_LABELS)
    set(prefix "slow.")
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" ${lock})
endfunction()

# ruk_add_program(<name> [DIR <dir>] [VERSION <x.y.z>] [EXPORTS <map>] SOURCES ... [LIBS ...])
# Builds one program into build/<dir> (default build/bin). VERSION becomes
# RUK_BUILD_VERSION, the string the program hands to ruk_check_build_version.
# EXPORTS names a linker version script: -rdynamic puts every global symbol
# into the dynamic table and the script keeps only those it lists.
function(ruk_add_program name)
  cmake_parse_arguments(A "" "DIR;VERSION;EXPORTS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR bin)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -rdynamic)
  if(A_EXPORTS)
    get_filename_component(map ${A_EXPORTS} ABSOLUTE)
    target_link_options(${name} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${A_DIR})
  if(A_VERSION)
    target_compile_definitions(${name} PRIVATE RUK_BUILD_VERSION="${A_VERSION}")
  endif()
endfunction()

# ruk_program_test(<test-name> PROGRAM <target> [ARGS ...] [LABELS ...]
#                  [WITH <target or program> [<argument>...]]
#                  [RUNNER <runner options>...] [WORKDIR] [RESOURCE_LOCK ...]
#                  [TIMEOUT s] [SANITIZER_SCALE n] [WILL_FAIL])
# Runs one program through the program runner (testing/progtest). In a
# sanitizer build its time limits are three times as long, or SANITIZER_SCALE
# times for a program that slows down more there; the runner's window
# (--timeout-ok) is scaled alike, so an entry with a window keeps three. The
# runner is told TIMEOUT: with --timeout-ok and --expect-line but no --timeout,
# it waits for a missing line until a little before that limit. Labels:
# quick (CI), slow, net. A test labelled net always runs in a network
# namespace of its own (--netns) and is skipped (77) when none can be made.
# WITH starts a companion process first (--with, --with-arg); RUNNER then
# gives its readiness (--with-ready, --with-listen or --with-path) and may
# judge its output (--with-expect-line, --with-fail-line).
function(ruk_program_test name)
  cmake_parse_arguments(A "WORKDIR;WILL_FAIL" "PROGRAM;TIMEOUT;SANITIZER_SCALE"
                        "ARGS;LABELS;RUNNER;RESOURCE_LOCK;WITH" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS quick)
  endif()
  set(runner_opts ${A_RUNNER})
  # Sanitizers make programs several times slower: so are the time and CPU limits.
  if(NOT A_SANITIZER_SCALE)
    set(A_SANITIZER_SCALE 3)
  endif()
  if(RUK_SANITIZE)
    list(PREPEND runner_opts --timeout-scale ${A_SANITIZER_SCALE})
    if(A_TIMEOUT)
      math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${A_SANITIZER_SCALE}")
    endif()
  endif()
  # The runner ends a wait for expected lines a little before CTest's limit.
  if(A_TIMEOUT)
    list(PREPEND runner_opts --ctest-timeout ${A_TIMEOUT})
  endif()
  if("net" IN_LIST A_LABELS)
    list(APPEND runner_opts --netns)
  endif()
  if(A_WORKDIR)
    set(workdir ${CMAKE_BINARY_DIR}/testwork/${name})
    # The runner empties only work directories it marked as its own; an
    # unmarked one left in the build tree by an older runner goes here.
    if(IS_DIRECTORY ${workdir} AND NOT EXISTS ${workdir}/.ruk-progtest-workdir)
      file(REMOVE_RECURSE ${workdir})
    endif()
    list(APPEND runner_opts --workdir ${workdir})
  endif()
  if(A_WITH)
    list(POP_FRONT A_WITH with)
    if(TARGET ${with})
      set(with $<TARGET_FILE:${with}>)
    endif()
    list(APPEND runner_opts --with ${with})
    foreach(arg IN LISTS A_WITH)
      list(APPEND runner_opts --with-arg ${arg})
    endforeach()
  endif()
  if(TARGET ${A_PROGRAM})
    set(prog $<TARGET_FILE:${A_PROGRAM}>)
  else()
    set(prog ${A_PROGRAM})
  endif()
  add_test(NAME ${name}
           COMMAND $<TARGET_FILE:ruk-progtest> ${runner_opts} -- ${prog} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" SKIP_RETURN_CODE 77)
  if(A_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_WILL_FAIL)
    set_tests_properties(${name} PROPERTIES WILL_FAIL TRUE)
  endif()
endfunction()

# ruk_add_bench(<target> SOURCES ... [LIBS ...] [NET])
# A side-by-side benchmark; its --quick run is a quick CTest entry so it cannot rot.
# NET: the benchmark opens sockets; its entry is labelled net too and runs in
# a network namespace.
function(ruk_add_bench target)
  cmake_parse_arguments(A "NET" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} ruk_bench)
  target_link_options(${target} PRIVATE -rdynamic)
  set(labels quick)
  if(A_NET)
    list(APPEND labels net)
  endif()
  ruk_program_test(${target} PROGRAM ${target} ARGS --quick LABELS ${labels}
                   RUNNER --expect-line " ns/op vs [0-9.]+ ns/op, ratio [0-9.]+$")
endfunction()
