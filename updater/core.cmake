# Status codes, the update log and the file-system helpers: the base that the
# archive reader, the patches and the actions build on.
add_library(updater_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_helpers.cpp)
target_include_directories(updater_core PUBLIC ${PROJECT_SOURCE_DIR}/updater)
target_link_libraries(updater_core PUBLIC Threads::Threads)
