# The transcription service (the resident side of the worker) and batch file transcription.
target_sources(quillora_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transcription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_transcribe.cpp
)
