# The setup program and the ZIP (packaging/windows.cmake): made by cpack from
# the build folder, installed, used and removed in a Wine prefix of its own.
# Runs after the build (cpack installs what the build made); about 30 s.
set(_veltra_installer_args
  --build-dir ${CMAKE_BINARY_DIR}
  --cmake ${CMAKE_COMMAND}
  --cpack ${CMAKE_CPACK_COMMAND}
  --version ${PROJECT_VERSION}
  --demo-package ${VELTRA_DEMO_PACKAGE})
# Every program the build makes is in the packages; the window programs have
# a Start menu link each. A Windows build always makes them: one that does not
# fails here, rather than the test quietly checking the packages without them.
foreach(program veltra-update-cli veltra-update veltra-update-demo)
  if(NOT TARGET ${program})
    message(FATAL_ERROR "the installer test checks ${program}.exe, which this build does not make")
  endif()
endforeach()
list(APPEND _veltra_installer_args --program veltra-update-cli.exe
  --program veltra-update.exe --linked-program "Veltra Update=veltra-update.exe"
  --program veltra-update-demo.exe --linked-program "Veltra Update Demo=veltra-update-demo.exe")

add_test(NAME Installer.InstallUseReinstallUninstall
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/installer_test.sh ${_veltra_installer_args})
# TIMEOUT: a hang guard only.
set_tests_properties(Installer.InstallUseReinstallUninstall PROPERTIES
  LABELS wine-installer
  TIMEOUT 900)
