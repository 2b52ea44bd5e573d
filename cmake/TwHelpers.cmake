# Build helpers shared by every directory: one warning set, the sanitizer
# switch, one static library per directory and one test executable per area.

set(TW_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)

if(TW_SANITIZE STREQUAL "address")
  set(TW_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(TW_SANITIZE STREQUAL "thread")
  set(TW_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TW_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TW_SANITIZE must be address, thread or empty")
else()
  set(TW_SANITIZE_FLAGS "")
endif()

if(TW_FUZZ)
  # Everything is instrumented for coverage and checked by AddressSanitizer.
  list(APPEND TW_SANITIZE_FLAGS -fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer)
endif()

# Sanitized builds avoid code paths that read past a buffer's end on
# purpose (for example SIMD scans over aligned blocks).
if(TW_SANITIZE_FLAGS)
  add_compile_definitions(TW_SANITIZED_BUILD=1)
endif()

function(tw_target_options target)
  target_compile_options(${target} PRIVATE ${TW_WARNINGS} ${TW_SANITIZE_FLAGS})
  if(TW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(TW_SANITIZE_FLAGS)
    target_link_options(${target} PRIVATE ${TW_SANITIZE_FLAGS})
  endif()
  # AddressSanitizer's crypt/crypt_r interceptors call the real function
  # through a pointer resolved when the program starts. PAM's pam_unix loads
  # libcrypt only later, so in a program that does not link it the pointer
  # is null and the first password check jumps to address 0.
  get_target_property(type ${target} TYPE)
  # Every test, test program and benchmark links the whole server statically;
  # with its debug sections each one is over 100 MB and the build tree over
  # 20 GB. Their symbol tables stay (the crash log's backtraces need only
  # those); the shipped executable and sanitizer builds keep everything.
  if(type STREQUAL "EXECUTABLE" AND NOT target STREQUAL "tidewheel"
     AND NOT TW_TEST_DEBUG_INFO AND NOT TW_SANITIZE_FLAGS)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
  if(TW_SANITIZE STREQUAL "address" AND type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE crypt)
  endif()
endfunction()

# tw_add_library(NAME SRCS a.cpp ... DEPS lib ...)
# A static library whose headers are included from the repository root
# ("arch/File.h"); its DEPS are public so users link them too. Without
# sources (a folder that holds only headers so far) it is an interface
# library with the same include path and DEPS.
function(tw_add_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_SRCS)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tw_target_options(${name})
  if(TW_SANITIZE_FLAGS)
    target_link_options(${name} INTERFACE ${TW_SANITIZE_FLAGS})
  endif()
endfunction()

# tw_add_test(NAME SRCS a.cpp ... DEPS lib ... [TIMEOUT seconds])
# One GoogleTest executable; each test case is registered with CTest and
# bounded by TIMEOUT (default 120 s) so a hung test cannot stall CI.
function(tw_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tw_target_options(${name})
  # GCC 12 with the sanitizers warns falsely inside <regex> (a std::function
  # member "may be used uninitialized").
  if(TW_SANITIZE_FLAGS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(TARGET tw_test_programs)
    add_dependencies(${name} tw_test_programs)
  endif()
  set(env_props)
  if(TW_SANITIZE STREQUAL "thread")
    # Races inside system libraries that ThreadSanitizer cannot follow.
    set(env_props ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")
  endif()
  if(TW_SANITIZE)
    # A report fails the test even when its exit status would not show it:
    # a child program that dies of one before the test kills it on purpose,
    # then is restarted, leaves only its report in the test's output.
    list(APPEND env_props FAIL_REGULAR_EXPRESSION
         "SUMMARY: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|ThreadSanitizer)")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${env_props}
    TEST_PREFIX "${name}.")
endfunction()
