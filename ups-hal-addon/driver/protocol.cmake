# Battery model, Q1 protocol, driver lifecycle and instant commands.
target_sources(ups_driver PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/battery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
target_link_libraries(ups_driver PUBLIC ups_usb m)

# The driver's hooks run against a HAL daemon on a timer, for trying the
# driver by hand, the demo and the end-to-end tests. Not installed.
add_executable(ups-driver-poll ${CMAKE_CURRENT_LIST_DIR}/poll_tool.cpp)
target_link_libraries(ups-driver-poll PRIVATE ups_driver ups_usb ups_frame)
