# Crash recovery needs the transcription service and the platform's clipboard and
# notifications; it is a library of its own so that quillora_audio stays below the engine.
add_library(quillora_recovery STATIC ${CMAKE_CURRENT_LIST_DIR}/recovery.cpp)
target_link_libraries(quillora_recovery PUBLIC quillora_audio quillora_engine quillora_platform_core)
