# The engine's front end: log-mel features, tokenizer, voice-activity detection, transcribe loop.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
find_package(ZLIB REQUIRED)
target_sources(quillora_whisper PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tokenizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/silero_vad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transcriber.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transcriber_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transcriber_wav.cpp
)
target_link_libraries(quillora_whisper PRIVATE PkgConfig::ICU_UC ZLIB::ZLIB)
