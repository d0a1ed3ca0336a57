# The engine front end's suite: features, tokenizer, voice-activity detection, transcribe loop.
quillora_add_test(whisper_frontend_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mel_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tokenizer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vad_test.cpp ${CMAKE_CURRENT_LIST_DIR}/transcriber_loop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transcriber_test.cpp ${CMAKE_CURRENT_LIST_DIR}/transcriber_reference_test.cpp
  LIBS quillora_whisper)
# The suite also runs the developer tool's transcribe command.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/whisper-run/CMakeLists.txt)
  add_dependencies(whisper_frontend_tests whisper-run)
endif()
