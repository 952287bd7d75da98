# Run-time library, driver settings, the HAL client layer and the
# publication to HAL (run against hald-sim).
project_gtest(ups_frame_common_test LABEL ups-hal-addon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_common_test.cpp
  LIBRARIES ups_frame)
project_gtest(ups_settings_test LABEL ups-hal-addon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
          ${PROJECT_SOURCE_DIR}/ups-hal-addon/driver/settings.cpp
  LIBRARIES ups_frame)
project_gtest(ups_frame_dstate_test LABEL ups-hal-addon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_dstate_test.cpp
  LIBRARIES ups_frame
  DEPENDS hald-sim)
target_compile_definitions(ups_frame_dstate_test PRIVATE HALD_SIM="$<TARGET_FILE:hald-sim>")
project_gtest(ups_frame_halclient_test LABEL ups-hal-addon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_halclient_test.cpp
  LIBRARIES hal
  DEPENDS hald-sim)
target_compile_definitions(ups_frame_halclient_test PRIVATE HALD_SIM="$<TARGET_FILE:hald-sim>"
                           LIBHAL_SO="$<TARGET_FILE:hal>")
