/*
 * Holds the application's version string as one compile-time constant.
 */
#pragma once

namespace quillora {

inline constexpr const char* APP_VERSION = "0.2.1";

}  // namespace quillora
