#pragma once
// Identifiers and timestamps used in stored files.
#include <string>

namespace quillora {

// A random (version 4) UUID in its 36-character hyphenated lowercase form.
std::string new_uuid4();
// The first 12 hex digits of a random UUID: the id of history entries and pending recordings.
std::string new_hex_id();
// Local time now as YYYY-MM-DDTHH:MM:SS (no fraction, no zone).
std::string local_iso_now();

}  // namespace quillora
