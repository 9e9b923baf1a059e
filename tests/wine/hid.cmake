# The Windows HID channel (device/win32_hid_backend.cpp) end to end under Wine:
# win32_hid_test.exe runs inside the native program wine_hid_bed (built by the
# Linux tree, tests/umockdev), which holds a umockdev test bed of simulated
# controllers, runs Wine in it with a prefix of its own, and serves the
# program's "@bed" commands. The Linux tree is ${VELTRA_NATIVE_BUILD_DIR}
# (build/default in the windows preset); build its wine_hid_bed target first.
add_executable(win32_hid_test ${CMAKE_CURRENT_LIST_DIR}/win32_hid_test.cpp)
# ntdll: the test counts the process's handles (NtQuerySystemInformation).
target_link_libraries(win32_hid_test PRIVATE veltra_test_support veltra_platform GTest::gtest ntdll)

set(VELTRA_NATIVE_BUILD_DIR "" CACHE PATH
  "The Linux build tree whose tests/umockdev/wine_hid_bed runs the Windows HID tests under Wine")

# A test program that cannot be registered is one failing test that says why,
# in the program's label: left out, it would go unseen (the label still has
# the other programs' tests).
function(veltra_wine_unregistered program label why)
  add_test(NAME ${program}.NotRegistered COMMAND ${CMAKE_COMMAND} -E echo "${program} is not registered: ${why}")
  set_tests_properties(${program}.NotRegistered PROPERTIES LABELS ${label} FAIL_REGULAR_EXPRESSION "not registered")
endfunction()

if(NOT VELTRA_NATIVE_BUILD_DIR)
  veltra_wine_unregistered(win32_hid_test wine-hid
    "VELTRA_NATIVE_BUILD_DIR (the Linux tree with tests/umockdev/wine_hid_bed) is not set")
  return()
endif()

set(_veltra_hid_bed ${VELTRA_NATIVE_BUILD_DIR}/tests/umockdev/wine_hid_bed)
set(_veltra_hid_runner ${VELTRA_NATIVE_BUILD_DIR}/tests/umockdev/run_under_umockdev.sh)
# The bed's own prefix, used by one run at a time (the bed also locks it).
set(_veltra_hid_prefix ${CMAKE_CURRENT_BINARY_DIR}/hid-wineprefix)
# Each test runs in a bed and a Wine of its own (the bed is the program's
# emulator): no test sees what an earlier one left in Wine, and none has to
# wait for Wine to drop the devices of the one before (Wine 8 may lose a
# removal that comes while it still removes another device). The list of
# tests is taken when CTest runs (the bed is built by then).
set_target_properties(win32_hid_test PROPERTIES CROSSCOMPILING_EMULATOR
  "${_veltra_hid_runner};${_veltra_hid_bed};--prefix;${_veltra_hid_prefix};--timeout;240")
gtest_discover_tests(win32_hid_test TEST_PREFIX "WineHid."
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS wine-hid TIMEOUT 300 RESOURCE_LOCK veltra-wine-hid-prefix ENVIRONMENT LC_ALL=C)
