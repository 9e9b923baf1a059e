# The Windows dialog (app/win32) under Wine on a virtual screen: the real
# dialog with simulated controllers, checked and driven from outside, once in
# English and once in Chinese. tests/wine/win32_dialog_run gives each run its
# own Xvfb, the prefix below (one run at a time) and the locale, generated
# into the build folder (no root, no system locales needed).
add_executable(win32_dialog_test ${CMAKE_CURRENT_LIST_DIR}/win32_dialog_test.cpp)
target_link_libraries(win32_dialog_test PRIVATE veltra_test_support veltra_win32 GTest::gtest)
# The keys the dialog's tests sign packages with (under Wine, by the
# program's own signing): the demo's test key and another maker's.
set(_veltra_dialog_test_key ${CMAKE_SOURCE_DIR}/examples/test-maker-key.pem)
set(_veltra_dialog_other_key ${CMAKE_SOURCE_DIR}/tests/data/keys/other-maker-key.pem)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_veltra_dialog_test_key} ${_veltra_dialog_other_key})
file(READ ${_veltra_dialog_test_key} VELTRA_DIALOG_TEST_KEY_PEM)
file(READ ${_veltra_dialog_other_key} VELTRA_DIALOG_OTHER_KEY_PEM)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/dialog_test_keys.inc
  CONTENT "// Made by the configure from examples/test-maker-key.pem and tests/data/keys/other-maker-key.pem.
const char kDialogTestKeyPem[] = R\"veltrapem(@VELTRA_DIALOG_TEST_KEY_PEM@)veltrapem\";
const char kDialogOtherKeyPem[] = R\"veltrapem(@VELTRA_DIALOG_OTHER_KEY_PEM@)veltrapem\";
" @ONLY)
target_include_directories(win32_dialog_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

set(_veltra_dialog_prefix ${CMAKE_CURRENT_BINARY_DIR}/dialog-wineprefix)
set(_veltra_dialog_locales ${CMAKE_CURRENT_BINARY_DIR}/locales)
foreach(language "English;en_US.UTF-8;0x0409" "Chinese;zh_CN.UTF-8;0x0804")
  list(GET language 0 name)
  list(GET language 1 locale)
  list(GET language 2 id)
  add_test(NAME WineDialog.${name}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/win32_dialog_run
            --prefix ${_veltra_dialog_prefix} --locales ${_veltra_dialog_locales} --lang ${locale} --timeout 280
            $<TARGET_FILE:win32_dialog_test> --expect-language=${id})
  # TIMEOUT: a hang guard only (the first run also makes the prefix).
  # One test for the whole program, so a case in it that skips fails it (a
  # skip expression would mark the whole program skipped, failures included).
  set_tests_properties(WineDialog.${name} PROPERTIES
    LABELS wine-dialog TIMEOUT 300 RESOURCE_LOCK veltra-wine-dialog-prefix
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()

# The committed icon (resources/app_icon.ico, in the resource script and the
# setup program) is the one scripts/make-ico.py makes from app_icon.png today.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME Resources.CommittedIconIsMadeFromTheCurrentPicture
  COMMAND sh -c "\"$1\" \"$2/scripts/make-ico.py\" \"$2/resources/app_icon.png\" \"$3\" >/dev/null && cmp \"$2/resources/app_icon.ico\" \"$3\""
          check-icon ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/app_icon.ico)
set_tests_properties(Resources.CommittedIconIsMadeFromTheCurrentPicture PROPERTIES LABELS wine-dialog)
