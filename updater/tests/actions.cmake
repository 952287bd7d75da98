# Tests of the update actions, the manifest and queue, and the progress window.
project_gtest(progress_ini_test LABEL updater
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/progress_ini_test.cpp
  LIBRARIES updater_actions)

pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
project_gtest(progress_window_test LABEL updater TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/progress_window_test.cpp
  LIBRARIES updater_actions PkgConfig::X11)
target_compile_definitions(progress_window_test PRIVATE
  ARTIFACT_DIR="${CMAKE_CURRENT_BINARY_DIR}/artifacts")

project_gtest(actions_test LABEL updater
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/actions_test.cpp
  LIBRARIES updater_actions)

project_gtest(actions_rollback_test LABEL updater
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/actions_rollback_test.cpp
  LIBRARIES updater_actions)

project_gtest(manifest_test LABEL updater
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
  LIBRARIES updater_actions)
