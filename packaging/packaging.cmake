# Linux integration: the udev rule, the desktop entry and icon, the install
# rules and the .deb (CPack). Included from the top-level CMakeLists.txt.
include(GNUInstallDirs)

# ---- the udev rule: the maker's vendor id as udev writes it (4 lower-case hex digits) ----
math(EXPR _veltra_vendor "${VELTRA_MAKER_VENDOR_ID}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" _veltra_vendor "${_veltra_vendor}")
string(TOLOWER "${_veltra_vendor}" _veltra_vendor)
string(LENGTH "${_veltra_vendor}" _veltra_vendor_digits)
if(_veltra_vendor_digits GREATER 4)
  message(FATAL_ERROR "VELTRA_MAKER_VENDOR_ID ${VELTRA_MAKER_VENDOR_ID} does not fit 16 bits")
endif()
while(_veltra_vendor_digits LESS 4)
  string(PREPEND _veltra_vendor "0")
  math(EXPR _veltra_vendor_digits "${_veltra_vendor_digits} + 1")
endwhile()
set(VELTRA_UDEV_VENDOR ${_veltra_vendor})
set(VELTRA_UDEV_RULE_FILE ${CMAKE_BINARY_DIR}/packaging/70-veltra-update.rules)
configure_file(${CMAKE_CURRENT_LIST_DIR}/70-veltra-update.rules.in ${VELTRA_UDEV_RULE_FILE} @ONLY)

# Windows has its own install layout and installer (packaging/windows.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake OPTIONAL)
  return()
endif()

# ---- install ----
set(VELTRA_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule is installed (relative to the prefix, or absolute); udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d")

install(TARGETS veltra-update-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET veltra-update)
  install(TARGETS veltra-update veltra-update-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/veltra-update.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/app_icon.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME veltra-update.png)
endif()
install(FILES ${VELTRA_UDEV_RULE_FILE} DESTINATION ${VELTRA_UDEV_RULES_DIR})
install(FILES ${VELTRA_DEMO_PACKAGE} DESTINATION ${CMAKE_INSTALL_DATADIR}/veltra-update/examples)

# ---- the terminal front end's manual, gzipped as man-db keeps them ----
set(VELTRA_CLI_MAN_PAGE ${CMAKE_SOURCE_DIR}/cli/veltra-update-cli.1)
find_program(VELTRA_GZIP gzip)
if(VELTRA_GZIP)
  set(_veltra_man_gz ${CMAKE_BINARY_DIR}/packaging/veltra-update-cli.1.gz)
  # -n: no name or time stamp inside, so that the same page gives the same bytes.
  add_custom_command(OUTPUT ${_veltra_man_gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${VELTRA_CLI_MAN_PAGE} ${CMAKE_BINARY_DIR}/packaging/veltra-update-cli.1
    COMMAND ${VELTRA_GZIP} -9 -n -f ${CMAKE_BINARY_DIR}/packaging/veltra-update-cli.1
    DEPENDS ${VELTRA_CLI_MAN_PAGE}
    COMMENT "Compressing the manual page of veltra-update-cli"
    VERBATIM)
  add_custom_target(cli_man_page ALL DEPENDS ${_veltra_man_gz})
  install(FILES ${_veltra_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${VELTRA_CLI_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# ---- the .deb: cpack -G DEB in the build directory ----
set(CPACK_PACKAGE_NAME veltra-update)
set(CPACK_PACKAGE_VENDOR "Veltra Update")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for a USB game controller")
set(CPACK_PACKAGE_DESCRIPTION
  "Updates the firmware of a USB game controller over HID, in a window (veltra-update) or from a terminal (veltra-update-cli). veltra-update-demo and the --simulate option run against a simulated controller. The udev rule lets the logged-in user reach the controller without root.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Veltra Update maintainers <maintainers@veltra-update.invalid>")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
find_program(VELTRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELTRA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libhidapi-hidraw0, libudev1, libqt6widgets6, libstdc++6")
endif()
include(CPack)
