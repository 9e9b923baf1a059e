# Windows: the install layout, the setup program (NSIS, 64-bit) and the ZIP.
# Included from packaging.cmake. In the build folder, cpack makes
#   VeltraUpdate-<version>-win64.exe   the setup program: Program Files\Veltra Update,
#                                      a Start menu folder, an entry in Apps
#   VeltraUpdate-<version>-win64.zip   the same folder, to unpack anywhere
# The install folder is flat, as a Windows user expects: the programs, README.txt,
# examples\demo.dat, and (from the setup program) Uninstall.exe.

# ---- install ----
set(VELTRA_WINDOWS_PROGRAMS veltra-update-cli)
foreach(program veltra-update veltra-update-demo)
  if(TARGET ${program})
    list(APPEND VELTRA_WINDOWS_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${VELTRA_WINDOWS_PROGRAMS} RUNTIME DESTINATION .)
install(FILES ${VELTRA_DEMO_PACKAGE} DESTINATION examples)
# The manual page has no reader on Windows: a short README (CRLF, for any editor) points to --help.
set(VELTRA_WINDOWS_README ${CMAKE_BINARY_DIR}/packaging/README.txt)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-readme.txt.in ${VELTRA_WINDOWS_README}
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${VELTRA_WINDOWS_README} DESTINATION .)

# ---- what both packages say about themselves ----
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "Veltra Update")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for a USB game controller")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Veltra Update")
# Without the version: a later setup program finds this one in the registry and
# removes it first (CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL), so that Apps
# lists one Veltra Update, not one per version.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY ${PROJECT_NAME})
set(CPACK_STRIP_FILES TRUE)

# ---- the setup program ----
# CPack's makensis call cannot carry "-XTarget amd64-unicode" (an argument
# with a space), hence the wrapper: the default, a 32-bit setup program, does
# not run under a 64-bit-only Wine.
find_program(VELTRA_MAKENSIS makensis)
set(CPACK_NSIS_EXECUTABLE ${CMAKE_CURRENT_LIST_DIR}/makensis-amd64)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_DISPLAY_NAME "Veltra Update")
set(CPACK_NSIS_PACKAGE_NAME "Veltra Update")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
# Start menu: the window programs, in the folder "Veltra Update" (CPack adds
# Uninstall there). Written here rather than through CPACK_PACKAGE_EXECUTABLES,
# which expects the programs in bin\ and would aim the links at "$INSTDIR\.\".
# The uninstaller runs the Delete lines with $MUI_TEMP holding the folder.
set(CPACK_NSIS_CREATE_ICONS_EXTRA "")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "")
macro(veltra_start_menu_link name program)
  string(APPEND CPACK_NSIS_CREATE_ICONS_EXTRA
    "\n  CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\${name}.lnk' '$INSTDIR\\\\${program}'")
  string(APPEND CPACK_NSIS_DELETE_ICONS_EXTRA "\n  Delete '$SMPROGRAMS\\\\$MUI_TEMP\\\\${name}.lnk'")
endmacro()
if(TARGET veltra-update)
  veltra_start_menu_link("Veltra Update" veltra-update.exe)
  set(CPACK_NSIS_INSTALLED_ICON_NAME veltra-update.exe)  # the icon in Apps
endif()
if(TARGET veltra-update-demo)
  veltra_start_menu_link("Veltra Update Demo" veltra-update-demo.exe)
endif()
# CPack's uninstaller removes Software\<vendor>\<key> but leaves the vendor's
# key behind, empty. It has removed <key> before it runs the lines above.
string(APPEND CPACK_NSIS_DELETE_ICONS_EXTRA
  "\n  DeleteRegKey /ifempty SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}'")
# The setup program's and the uninstaller's icon: the application's, where it exists.
set(VELTRA_APP_ICO ${CMAKE_SOURCE_DIR}/resources/app_icon.ico)
if(EXISTS ${VELTRA_APP_ICO})
  set(CPACK_NSIS_MUI_ICON ${VELTRA_APP_ICO})
  set(CPACK_NSIS_MUI_UNIICON ${VELTRA_APP_ICO})
endif()

if(VELTRA_MAKENSIS)
  set(CPACK_GENERATOR NSIS ZIP)
else()
  message(WARNING "makensis not found (Debian: nsis): cpack makes the ZIP only")
  set(CPACK_GENERATOR ZIP)
endif()
include(CPack)
