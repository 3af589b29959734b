# Layering: a file may include only headers of its own module and of the modules its target links.
# tb_check_layering(), called once every module is added, lists every target with its folder, sources
# and direct dependencies; the tb_layering step of every build checks the includes against that list
# (cmake/check_layering.py), so an include that reaches up a layer, or sideways into an undeclared
# module, fails the build.

function(tb_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tb_collect_targets(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tb_check_layering)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  tb_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(lines "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT dir MATCHES "^${PROJECT_SOURCE_DIR}/")
      continue()  # third-party code built from source (GoogleTest in the Windows build)
    endif()
    set(sources "")
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(sources ${t} SOURCES)
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(interface_deps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(var sources deps interface_deps)
      if(NOT ${var})
        set(${var} "")
      endif()
    endforeach()
    list(APPEND deps ${interface_deps})
    list(FILTER deps INCLUDE REGEX "tb_")
    string(APPEND lines "${t}\t${dir}\t${type}\t${sources}\t${deps}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layering_targets.txt "${lines}")
  add_custom_target(tb_layering ALL
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_layering.py
            ${CMAKE_BINARY_DIR}/layering_targets.txt ${PROJECT_SOURCE_DIR}
    COMMENT "Checking that every include follows the module dependencies"
    VERBATIM)
endfunction()
