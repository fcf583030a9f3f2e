# The test programs that need no POSIX, declared once for both builds: the Linux build
# (tests/CMakeLists.txt) discovers their cases, the Windows build (tests/windows/) runs each
# as an .exe under Wine. Sources are named by their place under tests/; the test map of
# docs/architecture.md says what each covers.
set(CORVELL_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The units that need no link and no board: options, script parser, ranges and DCD tables,
# identifier overrides, command packets, the console watch, the portable USB and HID pieces.
set(CORVELL_UNIT_TEST_SOURCES
  common/printable_test.cpp
  link/usb_access_test.cpp
  utility/options_test.cpp
  utility/more_options_test.cpp
  utility/ddr_parser_test.cpp
  target/dcd_table_test.cpp
  target/usb_ids_test.cpp
  rom/rom_cmd_test.cpp
  app/console_watch_test.cpp
  platform/usb_presence_test.cpp
  platform/usb_bus_path_test.cpp
  platform/hid_report_descriptor_test.cpp
  platform/utf8_text_test.cpp
  packaging/sample_scripts_test.cpp
  platform/usb_pieces_test.cpp
  platform/net_serial_test.cpp
  platform/mapped_file_test.cpp
)
# The HID and USB bulk links on the in-process fakes (virtual time), which link a command
# line leads to, their limits over a bus that is not local, and the fake clock's waits
# themselves.
set(CORVELL_USB_FAKE_TEST_SOURCES
  fakes/fake_time_test.cpp
  link/hid_link_fake_test.cpp
  link/usb_link_fake_test.cpp
  link/link_choice_test.cpp
  link/round_trip_test.cpp
)
# The later family's ROM operations over the HID link, on fake HID devices backed by the
# board model.
set(CORVELL_ROM_HID_TEST_SOURCES rom/rom_hid_test.cpp)

foreach(list IN ITEMS CORVELL_UNIT_TEST_SOURCES CORVELL_USB_FAKE_TEST_SOURCES
                      CORVELL_ROM_HID_TEST_SOURCES)
  list(TRANSFORM ${list} PREPEND ${CORVELL_TESTS_DIR}/)
endforeach()

# The three programs, linked alike on both systems; the caller registers their tests.
function(corvell_add_portable_tests)
  add_executable(unit_tests ${CORVELL_UNIT_TEST_SOURCES})
  target_link_libraries(unit_tests PRIVATE corvell_core corvell_platform_portable
                                           corvell_test_support GTest::gtest_main)
  # The shipped sample scripts are read from the source tree.
  target_compile_definitions(unit_tests PRIVATE CORVELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

  add_executable(usb_fake_tests ${CORVELL_USB_FAKE_TEST_SOURCES})
  target_link_libraries(usb_fake_tests PRIVATE corvell_core corvell_fake_hid corvell_fake_usb_kit
                                               corvell_fake_time corvell_platform_serial
                                               corvell_platform_terminal corvell_test_support
                                               GTest::gtest_main)

  add_executable(rom_hid_tests ${CORVELL_ROM_HID_TEST_SOURCES})
  target_include_directories(rom_hid_tests PRIVATE ${CORVELL_TESTS_DIR}/rom)
  target_link_libraries(rom_hid_tests PRIVATE corvell_core corvell_fake_hid corvell_fake_usb_kit
                                              corvell_fake_time corvell_sim_board
                                              corvell_platform_serial corvell_platform_terminal
                                              corvell_test_support GTest::gtest_main)
endfunction()
