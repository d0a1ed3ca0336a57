# The Linux backend: X11 (XInput2, XTest, XKB), Qt for the clipboard and D-Bus, PortAudio for
# the microphone status.
add_library(quillora_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_monitor.cpp
)
target_link_libraries(quillora_platform PUBLIC quillora_platform_core
  Qt6::Gui Qt6::DBus X11::X11 X11::Xi X11::Xtst PkgConfig::PORTAUDIO)
