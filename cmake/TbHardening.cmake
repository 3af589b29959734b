# Exploit mitigations for every binary the project compiles, in one place (included by
# cmake/TbOptions.cmake before any target exists). The launcher is started for any tetherbridge: link,
# so a web page chooses its input: it gets what its platform and toolchain offer.
#
# Linux (GCC or clang): Debian's hardening flags and more. Stack protector on every function with an
# array or an address-taken local; fortified libc calls (level 3: sizes known only at run time too),
# only where the code is optimised, since the checks come from the optimiser's object sizes (and
# glibc warns at -O0); probes on each page of a large stack frame (stack clash); CET branch and return
# markers; format strings checked. Linked PIE with the relocations read-only and every symbol bound at
# start (-z relro -z now), so that no writable table of function pointers is left to aim at.
#
# Windows (mingw-w64 GCC): the stack protector, with GCC's libssp taken from its static archive (the
# exe links -static: it still imports only system DLLs); fortified calls at the level the MinGW headers
# offer (2, also through libssp); ASLR with 64-bit entropy and DEP asked for on the link line rather
# than left to the linker's defaults. Not available here: control-flow guard (/guard:cf needs MSVC or
# clang's lld) and a CET-compatible PE (binutils cannot mark one), see docs/packaging.md. The DLL search
# is restricted at run time (platform::HardenProcess, first thing in the launcher's main).
#
# Not with a sanitizer or a fuzzer: AddressSanitizer replaces the fortified calls' checks with its own
# and warns on _FORTIFY_SOURCE, and those builds are for finding faults, not shipping.
# -DTB_HARDENING=OFF builds without them (to measure what they cost: tools/bench/bench_handoff.sh).

option(TB_HARDENING "Build with the platform's exploit mitigations (not with sanitizers or fuzzers)" ON)
if(NOT TB_HARDENING OR TB_SANITIZE OR TB_BUILD_FUZZERS)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  message(WARNING "TB_HARDENING: no mitigation flags known for ${CMAKE_CXX_COMPILER_ID}")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
set(_tb_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
# Not for windres: its resource scripts take none of these.
macro(_tb_harden_compile)
  foreach(_flag ${ARGN})
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${_flag}>")
  endforeach()
endmacro()

if(NOT WIN32)
  _tb_harden_compile(-fstack-protector-strong -Wformat -Werror=format-security)
  # The compiler may predefine another level (some distributions do): ours replaces it.
  _tb_harden_compile("$<${_tb_optimised}:-U_FORTIFY_SOURCE>" "$<${_tb_optimised}:-D_FORTIFY_SOURCE=3>")
  # These two depend on the target's architecture: named when missing (scripts/check_hardening.sh
  # fails on a release build without them).
  foreach(_flag -fstack-clash-protection -fcf-protection=full)
    string(MAKE_C_IDENTIFIER "TB_CXX_HAS${_flag}" _var)
    check_cxx_compiler_flag(${_flag} ${_var})
    if(${_var})
      _tb_harden_compile(${_flag})
    else()
      message(WARNING "TB_HARDENING: ${CMAKE_CXX_COMPILER_ID} refuses ${_flag} for this target")
    endif()
  endforeach()
  # PIE stated rather than taken from the compiler's default (Debian's GCC has it, other compilers need
  # not). -fPIE, not the -fPIC that CMake's POSITION_INDEPENDENT_CODE gives the static libraries: all of
  # them end up in executables, and -fPIC would keep calls between them from being inlined.
  _tb_harden_compile(-fPIE)
  add_link_options(-pie LINKER:-z,relro LINKER:-z,now)
elseif(MINGW)
  _tb_harden_compile(-fstack-protector-strong -Wformat -Werror=format-security)
  # The driver adds libssp for a link that names the flag; -static makes it libssp.a.
  add_link_options(-fstack-protector-strong)
  # mingw-w64's headers route the string and memory calls through libssp's checked versions when
  # _FORTIFY_SOURCE is set (__MINGW_FORTIFY_LEVEL), levels 1 and 2 only.
  set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=2")
  check_cxx_source_compiles([=[
#include <cstring>
#if !defined(__MINGW_FORTIFY_LEVEL) || __MINGW_FORTIFY_LEVEL != 2
#error no fortified calls
#endif
int main() { return 0; }
]=] TB_MINGW_FORTIFY)
  unset(CMAKE_REQUIRED_FLAGS)
  if(TB_MINGW_FORTIFY)
    _tb_harden_compile("$<${_tb_optimised}:-D_FORTIFY_SOURCE=2>")
  else()
    message(WARNING "TB_HARDENING: these MinGW headers offer no _FORTIFY_SOURCE")
  endif()
  # The linker's defaults today, stated so that neither a toolchain change nor a stray option loses them.
  add_link_options(LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat)
endif()
