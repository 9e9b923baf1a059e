# The Windows dialog at 150 % (144 dpi) under Wine, in both languages: laid out
# by its font at the DPI, the same layout grown by the scale, texts not cut,
# and a DPI change while it is open. A prefix of its own, whose DPI stays set.
add_executable(win32_dpi_test ${CMAKE_CURRENT_LIST_DIR}/win32_dpi_test.cpp)
target_link_libraries(win32_dpi_test PRIVATE veltra_test_support veltra_win32 GTest::gtest)

set(_veltra_dpi_prefix ${CMAKE_CURRENT_BINARY_DIR}/dpi-wineprefix)
foreach(language "English;en_US.UTF-8" "Chinese;zh_CN.UTF-8")
  list(GET language 0 name)
  list(GET language 1 locale)
  add_test(NAME WineDpi150.${name}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/win32_dialog_run
            --prefix ${_veltra_dpi_prefix} --locales ${CMAKE_CURRENT_BINARY_DIR}/locales --lang ${locale}
            --dpi 144 --timeout 280
            $<TARGET_FILE:win32_dpi_test> --expect-dpi=144)
  # TIMEOUT: a hang guard only (the first run also makes the prefix).
  set_tests_properties(WineDpi150.${name} PROPERTIES
    LABELS wine-dialog TIMEOUT 300 RESOURCE_LOCK veltra-wine-dpi-prefix
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()
