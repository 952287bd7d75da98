# Update actions, the manifest and action queue, the progress window and its
# ini strings, and the process-wide state of an update run.
pkg_check_modules(GTK2 REQUIRED IMPORTED_TARGET gtk+-2.0)

add_library(updater_actions STATIC
  ${CMAKE_CURRENT_LIST_DIR}/action_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/actions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ini_strings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress_ui.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_state.cpp
)
target_include_directories(updater_actions PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(updater_actions PUBLIC updater_core upk_archive upk_patch PkgConfig::GTK2
                      BZip2::BZip2 Threads::Threads)
