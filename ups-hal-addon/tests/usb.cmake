# USB access, matchers, bridges and transport, run against the libusb
# stand-in (the binary starts itself again with LD_LIBRARY_PATH set).
project_gtest(ups_usb_test
  LABEL ups-hal-addon
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/usb_sim_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_matchers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_access_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_transport_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_probe_test.cpp
  LIBRARIES ups_usb
  DEPENDS usbsim ups-usb-probe)
target_compile_definitions(ups_usb_test PRIVATE
  USBSIM_DIR="$<TARGET_FILE_DIR:usbsim>"
  UPS_USB_LIBRARY="$<TARGET_FILE:ups_usb>"
  UPS_USB_PROBE="$<TARGET_FILE:ups-usb-probe>")
# The transport's publications are caught in the test.
target_link_options(ups_usb_test PRIVATE -Wl,--wrap=dstate_setinfo)
