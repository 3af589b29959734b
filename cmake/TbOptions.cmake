# Project-wide compile settings and the helpers that every module's CMakeLists uses.

add_library(tb_warnings INTERFACE)
target_compile_options(tb_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                             -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                             -Wnull-dereference -Wimplicit-fallthrough)
if(TB_WERROR)
  target_compile_options(tb_warnings INTERFACE -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Still reported, never fatal: GCC derives these from the value ranges it guesses after inlining, so
    # they come and go with the optimisation level and the compiler version (GCC 12 at -O3 flags
    # overlapping memcpy inside std::string and "uninitialized" strings of fully built test values;
    # -Wnull-dereference likewise follows paths it cannot prove dead), and most are false.
    # The warnings that read the code itself stay errors.
    target_compile_options(tb_warnings INTERFACE -Wno-error=null-dereference -Wno-error=restrict
                                                 -Wno-error=maybe-uninitialized)
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Lock rules (base/mutex.h) are checked wherever clang builds; the clang preset makes them errors.
  # The beta checks add the order in which locks are taken (TB_ACQUIRED_AFTER / TB_ACQUIRED_BEFORE).
  target_compile_options(tb_warnings INTERFACE -Wthread-safety -Wthread-safety-beta)
  if(TB_WERROR)
    # The gate must be able to fail: a member read without its lock has to stop this build.
    file(WRITE ${CMAKE_BINARY_DIR}/tsa_probe/probe.cpp [=[
#include "base/mutex.h"
struct Probe {
  tb::Mutex mu;
  int value TB_GUARDED_BY(mu) = 0;
  int Read() { return value; }
};
int main() { Probe p; return p.Read(); }
]=])
    try_compile(tb_tsa_unchecked SOURCES ${CMAKE_BINARY_DIR}/tsa_probe/probe.cpp
                COMPILE_DEFINITIONS -Wthread-safety -Werror -I${PROJECT_SOURCE_DIR}
                CXX_STANDARD 20)
    if(tb_tsa_unchecked)
      message(FATAL_ERROR "clang accepted a guarded member read without its lock: -Wthread-safety is not checking")
    endif()
    # And so must a lock taken against its declared order.
    file(WRITE ${CMAKE_BINARY_DIR}/tsa_probe/order.cpp [=[
#include "base/mutex.h"
struct Probe {
  tb::Mutex first;
  tb::Mutex second TB_ACQUIRED_AFTER(first);
  int Both() {
    tb::MutexLock b(second);
    tb::MutexLock a(first);
    return 0;
  }
};
int main() { Probe p; return p.Both(); }
]=])
    try_compile(tb_tsa_order_unchecked SOURCES ${CMAKE_BINARY_DIR}/tsa_probe/order.cpp
                COMPILE_DEFINITIONS -Wthread-safety -Wthread-safety-beta -Werror -I${PROJECT_SOURCE_DIR}
                CXX_STANDARD 20)
    if(tb_tsa_order_unchecked)
      message(FATAL_ERROR "clang accepted locks taken against their order: -Wthread-safety-beta is not checking")
    endif()
  endif()
endif()

if(TB_SANITIZE)
  add_compile_options(-fsanitize=${TB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TB_SANITIZE})
endif()

if(TB_BUILD_FUZZERS)
  # Coverage instrumentation for every library the fuzzers link; the fuzzer mains add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOT WIN32 AND NOT TB_BUILD_FUZZERS)
  # A section per function and per object, so that the launcher's link drops what nothing reaches
  # (--gc-sections, plugins/launcher).
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# Reproducible binaries: no folder of the build machine reaches a compiled file. __FILE__ (the log's
# source positions), debug information and coverage data name the sources relative to the top of the
# tree and generated files relative to the build folder, so that the same commit built in any two
# folders gives the same bytes. (The build folder's mapping is the later option and so wins for the
# files inside it, with GCC and clang alike.) Debuggers find the sources from the top of the tree.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
                      "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>")
endif()

# Exploit mitigations (stack protector, fortified calls, RELRO and immediate binding, ...).
include(${CMAKE_CURRENT_LIST_DIR}/TbHardening.cmake)

find_package(Threads REQUIRED)

# Every name on a link line must be a target: CMake would otherwise take an unknown name (a misspelt
# module) for a system library, and the fault would surface only as a link error. The modules are added
# with CMAKE_LINK_LIBRARIES_ONLY_TARGETS on (CMakeLists.txt), which fails the generate step on such a
# name. The system libraries that the project links by name are targets too: imported ones that pass
# their name to the linker.
set(tb_system_libraries ${CMAKE_DL_LIBS})
if(WIN32)
  list(APPEND tb_system_libraries secur32 crypt32 bcrypt ws2_32 shell32)
endif()
foreach(lib ${tb_system_libraries})
  add_library(${lib} INTERFACE IMPORTED)
  set_target_properties(${lib} PROPERTIES IMPORTED_LIBNAME ${lib})
endforeach()

# tb_library(name SOURCES ... DEPS ...): a module library with the project's warnings.
function(tb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE tb_warnings ${ARG_PRIVATE_DEPS})
  if(CMAKE_CROSSCOMPILING AND name IN_LIST TB_CROSS_SKIPPED_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)  # a POSIX-only test helper
  endif()
endfunction()

# tb_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable per module, registered with
# CTest. Unlabelled tests are the unit tests (scripts/test.sh quick); the end-to-end ones carry "e2e".
function(tb_test name)
  if(NOT TB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tb_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING AND name IN_LIST TB_CROSS_SKIPPED_TESTS)
    # Built on POSIX helpers that the target lacks (see cmake/TbWindows.cmake): declared, not built.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  elseif(CMAKE_CROSSCOMPILING)
    # Every start under the emulator (Wine) costs much: one CTest test per executable, not per case.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS "${ARG_LABELS}")
  endif()
endfunction()

# tb_benchmark(name SOURCES ... DEPS ...): a Google Benchmark executable (not run by CTest).
function(tb_benchmark name)
  if(NOT TB_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tb_warnings benchmark::benchmark)
endfunction()

# tb_fuzzer(name SOURCES ... DEPS ... CORPUS dir [MAX_LEN bytes]): a libFuzzer target; CTest runs it
# briefly over its committed seed corpus so that CI exercises it on every run. MAX_LEN is the longest
# input the run tries (libFuzzer's -max_len): at least as long as what can reach the target's code in a
# real run, so that the fuzzer meets the limits the code enforces and the sizes just past them
# (libFuzzer's own default follows the seeds, at most 4096 bytes).
function(tb_fuzzer name)
  if(NOT TB_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS;MAX_LEN" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tb_warnings -fsanitize=fuzzer)
  if(ARG_CORPUS)
    # New inputs go to a scratch folder in the build tree; the committed seeds are only read.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${scratch})
    set(max_len)
    if(ARG_MAX_LEN)
      set(max_len -max_len=${ARG_MAX_LEN})
    endif()
    add_test(NAME ${name}_short
             COMMAND ${name} -max_total_time=20 -timeout=10 -rss_limit_mb=1024 ${max_len} ${scratch} ${ARG_CORPUS})
    set_tests_properties(${name}_short PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endfunction()
