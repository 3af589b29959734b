# The Windows cross build (cmake/mingw-w64-x86_64.cmake): dependencies that the Linux build takes from
# Debian's packages come from source or headers here, since the target's sysroot has none of them.
# Included by the top CMakeLists.txt only when cross-compiling for Windows.

# No link time stamp in the PE header (the linker writes the clock's by default): the same sources give
# the same exe.
add_link_options(LINKER:--no-insert-timestamp)

# GoogleTest built from the source that Debian's googletest package installs.
if(TB_BUILD_TESTS)
  set(TB_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree for the Windows build")
  if(NOT EXISTS ${TB_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest source not found in ${TB_GOOGLETEST_SOURCE} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${TB_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
endif()

# nlohmann-json is header-only: its headers are copied out of the build machine's include folder (which
# as a whole must not be on a cross compiler's path) and offered as the package nlohmann_json.
set(TB_NLOHMANN_JSON_INCLUDE /usr/include CACHE PATH "Folder that holds nlohmann/json.hpp")
set(_tb_json_root ${CMAKE_BINARY_DIR}/third_party/nlohmann_json)
if(EXISTS ${TB_NLOHMANN_JSON_INCLUDE}/nlohmann/json.hpp)
  file(COPY ${TB_NLOHMANN_JSON_INCLUDE}/nlohmann DESTINATION ${_tb_json_root}/include)
  file(GLOB_RECURSE _tb_json_headers ${_tb_json_root}/include/nlohmann/*.hpp)
  set(_tb_json_version "")
  foreach(_part MAJOR MINOR PATCH)
    foreach(_header IN LISTS _tb_json_headers)
      file(STRINGS ${_header} _line REGEX "^#define NLOHMANN_JSON_VERSION_${_part} +[0-9]+")
      if(_line)
        string(REGEX REPLACE "^#define NLOHMANN_JSON_VERSION_${_part} +([0-9]+).*" "\\1" _number "${_line}")
        list(APPEND _tb_json_version ${_number})
        break()
      endif()
    endforeach()
  endforeach()
  list(JOIN _tb_json_version "." _tb_json_version)
  file(WRITE ${_tb_json_root}/nlohmann_jsonConfig.cmake
       "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
       "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
       "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
       "                        INTERFACE_INCLUDE_DIRECTORIES ${_tb_json_root}/include)\n"
       "endif()\n")
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${_tb_json_root}/nlohmann_jsonConfigVersion.cmake
                                   VERSION ${_tb_json_version} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  set(nlohmann_json_DIR ${_tb_json_root} CACHE PATH "nlohmann_json package for the Windows build" FORCE)
endif()

# fmt is used header-only (FMT_HEADER_ONLY) on every platform: its headers are copied out of the build
# machine's include folder, like nlohmann-json's, and offered as the package fmt with the one target
# the project links, fmt::fmt-header-only.
set(TB_FMT_INCLUDE /usr/include CACHE PATH "Folder that holds fmt/printf.h")
set(_tb_fmt_root ${CMAKE_BINARY_DIR}/third_party/fmt)
if(EXISTS ${TB_FMT_INCLUDE}/fmt/printf.h)
  file(COPY ${TB_FMT_INCLUDE}/fmt DESTINATION ${_tb_fmt_root}/include)
  file(STRINGS ${_tb_fmt_root}/include/fmt/core.h _line REGEX "^#define FMT_VERSION [0-9]+")
  string(REGEX REPLACE "^#define FMT_VERSION ([0-9]+).*" "\\1" _number "${_line}")
  math(EXPR _major "${_number} / 10000")
  math(EXPR _minor "${_number} / 100 % 100")
  math(EXPR _patch "${_number} % 100")
  file(WRITE ${_tb_fmt_root}/fmtConfig.cmake
       "if(NOT TARGET fmt::fmt-header-only)\n"
       "  add_library(fmt::fmt-header-only INTERFACE IMPORTED)\n"
       "  set_target_properties(fmt::fmt-header-only PROPERTIES\n"
       "                        INTERFACE_INCLUDE_DIRECTORIES ${_tb_fmt_root}/include\n"
       "                        INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)\n"
       "endif()\n")
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${_tb_fmt_root}/fmtConfigVersion.cmake
                                   VERSION ${_major}.${_minor}.${_patch} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  set(fmt_DIR ${_tb_fmt_root} CACHE PATH "fmt package for the Windows build" FORCE)
endif()

# Test executables built on POSIX-only helpers; the Windows side of what they cover is tested in
# platform/windows/tests and by the end-to-end hand-offs.
set(TB_CROSS_SKIPPED_TESTS
    tb_rpc_pin_test)   # OpenSSL test server (platform/tls_server.h)
