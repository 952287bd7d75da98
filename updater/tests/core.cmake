# Tests of the log, the file helpers, the archive reader and the patches.
project_gtest(core_tests LABEL updater
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_file_helpers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_archive_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_patch_test.cpp
  LIBRARIES updater_core upk_archive upk_patch)
