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
# a Start menu link each.
list(APPEND _veltra_installer_args --program veltra-update-cli.exe)
if(TARGET veltra-update)
  list(APPEND _veltra_installer_args --program veltra-update.exe
    --linked-program "Veltra Update=veltra-update.exe")
endif()
if(TARGET veltra-update-demo)
  list(APPEND _veltra_installer_args --program veltra-update-demo.exe
    --linked-program "Veltra Update Demo=veltra-update-demo.exe")
endif()

add_test(NAME Installer.InstallUseReinstallUninstall
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/installer_test.sh ${_veltra_installer_args})
# TIMEOUT: a hang guard only.
set_tests_properties(Installer.InstallUseReinstallUninstall PROPERTIES
  LABELS wine-installer
  TIMEOUT 900)
