# Discovery through the Windows interface walk under Wine (a detail record
# longer than the first one's, no interface opened after the match): run in
# the same bed and prefix as the HID channel tests (hid.cmake, included first).
add_executable(win32_discovery_test ${CMAKE_CURRENT_LIST_DIR}/win32_discovery_test.cpp)
target_link_libraries(win32_discovery_test PRIVATE veltra_platform GTest::gtest)

if(NOT VELTRA_NATIVE_BUILD_DIR)
  veltra_wine_unregistered(win32_discovery_test wine-hid
    "VELTRA_NATIVE_BUILD_DIR (the Linux tree with tests/umockdev/wine_hid_bed) is not set")
  return()
endif()
set_target_properties(win32_discovery_test PROPERTIES CROSSCOMPILING_EMULATOR
  "${_veltra_hid_runner};${_veltra_hid_bed};--prefix;${_veltra_hid_prefix};--timeout;240")
gtest_discover_tests(win32_discovery_test TEST_PREFIX "WineHid."
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS wine-hid TIMEOUT 300 RESOURCE_LOCK veltra-wine-hid-prefix ENVIRONMENT LC_ALL=C)
