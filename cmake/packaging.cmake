# Installation layout and packages.
#   Linux:   bin/tavrix_programmer, bin/tavrix-programmer (starts it in a per-user folder),
#            share/tavrix-programmer/data_folder, udev rule, desktop entry, icons; CPack makes a .deb.
#   Windows: the program, its launcher and data_folder in bin/; scripts/windows-build.sh adds
#            the run-time libraries and makes the ZIP and the NSIS installer.
include(GNUInstallDirs)

install(TARGETS tavrix_programmer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(WIN32)
  # The Start menu's entry: starts the program in the user's own working folder.
  add_executable(tavrix_launcher WIN32 ${CMAKE_SOURCE_DIR}/packaging/windows/launcher.cpp)
  target_link_libraries(tavrix_launcher PRIVATE tavrix_app shlwapi)
  set_target_properties(tavrix_launcher PROPERTIES OUTPUT_NAME "Tavrix Programmer")
  install(TARGETS tavrix_launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/data_folder DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/data_folder DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrix-programmer)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/linux/tavrix-programmer DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/tavrix-programmer.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/tavrix-programmer.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/tavrix-programmer-128.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME tavrix-programmer.png)
  # udev reads rules from /usr/lib/udev/rules.d whatever the install prefix.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/60-tavrix-programmer.rules
          DESTINATION lib/udev/rules.d)
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  # dpkg-shlibdeps names the exact run-time libraries (Qt 6, libcurl, libarchive, libusb,
  # libserialport, zlib); Qt's platform plugins are a package of their own.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()

set(CPACK_PACKAGE_NAME "tavrix-programmer")
set(CPACK_PACKAGE_VENDOR "Tavrix")
set(CPACK_PACKAGE_CONTACT "Tavrix <support@tavrix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware programmer for Tavrix VTX, monitor, Event VRX and radio")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
include(CPack)
