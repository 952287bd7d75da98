# Battery model, Q1 protocol, lifecycle and instant commands.
project_gtest(ups_driver_battery_test LABEL ups-hal-addon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_battery_test.cpp
  LIBRARIES ups_driver)

# The driver in the test process against the libusb stand-in and hald-sim.
# The tap on the state interface rides on --wrap, so the driver's calls
# still reach the real publication.
project_gtest(ups_driver_test LABEL ups-hal-addon
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/driver_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_sim_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver_protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver_lifecycle_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver_run_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver_soak_test.cpp
  LIBRARIES ups_driver ups_usb ups_frame
  DEPENDS usbsim hald-sim ups-driver-poll)
target_compile_definitions(ups_driver_test PRIVATE
  USBSIM_DIR="$<TARGET_FILE_DIR:usbsim>"
  HALD_SIM="$<TARGET_FILE:hald-sim>"
  UPS_DRIVER_POLL="$<TARGET_FILE:ups-driver-poll>")
target_link_options(ups_driver_test PRIVATE
  -Wl,--wrap=dstate_setinfo -Wl,--wrap=status_set -Wl,--wrap=alarm_add)
