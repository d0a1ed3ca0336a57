# The fuzz build (QUILLORA_FUZZ, clang): every reader the fuzz targets run, instrumented for
# libFuzzer's coverage and built with AddressSanitizer and UndefinedBehaviorSanitizer (any
# undefined behaviour aborts, so the fuzzer reports it). Only the libraries without Qt or the
# desktop are built; a target names any further source it needs.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUILLORA_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -Wno-pass-failed)
add_link_options(-fsanitize=address,undefined)

find_path(DNNL_INCLUDE_DIR oneapi/dnnl/dnnl.hpp REQUIRED)
find_library(DNNL_LIBRARY dnnl REQUIRED)
add_library(dnnl_iface INTERFACE)
target_include_directories(dnnl_iface INTERFACE ${DNNL_INCLUDE_DIR})
target_link_libraries(dnnl_iface INTERFACE ${DNNL_LIBRARY})
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

set(QUILLORA_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src)
add_subdirectory(src/util)
add_subdirectory(src/storage)
add_subdirectory(src/whisper)
# The platform interface alone (its texts and key-code table), without any backend.
add_library(quillora_platform_core STATIC ${QUILLORA_SRC}/platform/platform.cpp
  ${QUILLORA_SRC}/platform/keycodes.cpp ${QUILLORA_SRC}/platform/platform_texts.cpp)
target_link_libraries(quillora_platform_core PUBLIC quillora_storage)
add_subdirectory(fuzz)
