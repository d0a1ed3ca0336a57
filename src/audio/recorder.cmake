# Microphone capture through PortAudio.
target_sources(quillora_audio PRIVATE ${CMAKE_CURRENT_LIST_DIR}/audio_recorder.cpp)
target_link_libraries(quillora_audio PUBLIC PkgConfig::PORTAUDIO)
