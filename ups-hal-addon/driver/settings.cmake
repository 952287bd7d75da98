target_sources(ups_driver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
target_link_libraries(ups_driver PUBLIC ups_frame)
