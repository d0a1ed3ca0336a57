# The tray application: heartbeat, menu-bar controller, start-up and shutdown (Qt).
target_sources(quillora_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/menu_bar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
)
target_link_libraries(quillora_core PUBLIC Qt6::Core Qt6::Gui Qt6::Widgets
  quillora_platform quillora_overlay quillora_recovery)

install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/quillora-launcher DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/resources/THIRD_PARTY_LICENSES.txt
              ${PROJECT_SOURCE_DIR}/resources/quillora.svg
        DESTINATION share/quillora)
install(FILES ${PROJECT_SOURCE_DIR}/resources/quillora.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME quillora.svg)
install(FILES ${PROJECT_SOURCE_DIR}/resources/quillora.desktop DESTINATION share/applications)

# A development run from the build tree finds its resources beside the executable.
file(COPY ${PROJECT_SOURCE_DIR}/resources/THIRD_PARTY_LICENSES.txt ${PROJECT_SOURCE_DIR}/resources/quillora.svg
     DESTINATION ${CMAKE_BINARY_DIR}/bin)
