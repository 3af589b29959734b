# The launcher's install rules and CPack's Debian package. Included by the top CMakeLists.txt after the
# modules; the names and the version it uses are set there.

include(GNUInstallDirs)
install(TARGETS tetherbridge-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(UNIX AND NOT APPLE)
  # The desktop entry names the launcher by the absolute path it is installed at, known only at install
  # time (cmake --install --prefix, or CPack's /usr): it is written then. xdg-open splits Exec at white
  # space without honouring quotes, so the path must have none.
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
endif()

set(CPACK_PACKAGE_NAME tetherbridge-launcher)
set(CPACK_PACKAGE_VENDOR "${TB_VENDOR}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${TB_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${TB_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from the binary's libraries (dpkg-shlibdeps)
set(CPACK_STRIP_FILES ON)
include(CPack)
