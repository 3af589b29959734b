# The launcher's install rules. Included by the top CMakeLists.txt after the modules; the names and the
# version it uses are set there. The packages themselves are made by scripts/package.sh: the Linux
# package by packaging/linux/make_deb.sh from what these rules install.

include(GNUInstallDirs)
install(TARGETS tetherbridge-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(UNIX AND NOT APPLE)
  # The desktop entry names the launcher by the absolute path it is installed at, known only at install
  # time (cmake --install --prefix, or the package's /usr): it is written then. xdg-open splits Exec at
  # white space without honouring quotes, so the path must have none.
  set(_tb_desktop ${CMAKE_CURRENT_BINARY_DIR}/packaging/tetherbridge-launcher.desktop)
  install(CODE "
    set(TB_PRODUCT_NAME \"${TB_PRODUCT_NAME}\")
    set(TB_DESCRIPTION \"${TB_DESCRIPTION}\")
    set(TB_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tetherbridge-launcher\")
    if(TB_DESKTOP_EXEC MATCHES \"[ \\t]\")
      message(FATAL_ERROR \"the install prefix must not contain white space (desktop entry Exec): \${TB_DESKTOP_EXEC}\")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/tetherbridge-launcher.desktop.in ${_tb_desktop} @ONLY)
  ")
  install(FILES ${_tb_desktop} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

  # The manual page and, where Debian keeps them, the changelog and the copyright file (the project's
  # notice and those of everything compiled or linked into the launcher), and lintian's overrides (each
  # with its reason). Compressed here with gzip -n:
  # no name or time in the header, so the same text gives the same bytes.
  set(_tb_linux ${PROJECT_SOURCE_DIR}/packaging/linux)
  file(STRINGS ${_tb_linux}/changelog _tb_changelog_head LIMIT_COUNT 1)
  if(NOT _tb_changelog_head MATCHES "^tetherbridge-launcher \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/linux/changelog must begin with an entry for ${PROJECT_VERSION}: ${_tb_changelog_head}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tb_linux}/changelog
                                                                 ${_tb_linux}/tetherbridge-launcher.1)
  set(_tb_docs ${CMAKE_CURRENT_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${_tb_docs})
  foreach(_pair "changelog:changelog.gz" "tetherbridge-launcher.1:tetherbridge-launcher.1.gz")
    string(REPLACE ":" ";" _pair ${_pair})
    list(GET _pair 0 _from)
    list(GET _pair 1 _to)
    execute_process(COMMAND gzip -9nc ${_tb_linux}/${_from} OUTPUT_FILE ${_tb_docs}/${_to} RESULT_VARIABLE _failed)
    if(_failed)
      message(FATAL_ERROR "gzip ${_from} failed")
    endif()
  endforeach()
  set(_tb_docdir ${CMAKE_INSTALL_DATADIR}/doc/tetherbridge-launcher)
  install(FILES ${_tb_docs}/tetherbridge-launcher.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${_tb_docs}/changelog.gz ${_tb_linux}/copyright DESTINATION ${_tb_docdir})
  install(FILES ${_tb_linux}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME tetherbridge-launcher)
endif()
