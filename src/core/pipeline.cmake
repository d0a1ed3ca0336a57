# The voice and paste pipelines; they reach the operating system through the platform layer.
target_sources(quillora_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/paste_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_pipeline.cpp
)
target_link_libraries(quillora_core PUBLIC quillora_platform_core)
