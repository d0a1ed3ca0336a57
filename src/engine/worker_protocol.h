#pragma once
// The small pieces of the service's side of the worker protocol: the fields read from the
// worker's replies (the samples a "transcribe" command points at are an AudioHandoff). The worker's
// load errors in the user's words are plain_load_failure (engine/transcription.h), defined with
// them.
#include <optional>
#include <string>
#include <vector>

#include "engine/subtitles.h"
#include "util/json.h"

namespace quillora::worker_protocol {

// 16 kHz mono float samples are what the worker reads.
inline constexpr int WORKER_SAMPLE_RATE = 16000;

// The string at key, or "" when it is missing or not a string.
std::string str_field(const Json& m, const char* key);
// The reply says "ok": true.
bool ok_field(const Json& m);
// The load failure says "damaged": true.
bool damaged_field(const Json& m);
// The file's transcription was cut short on request ("cancelled": true).
bool cancelled_field(const Json& m);
// The number at key, or 0 when it is missing or not a number.
double number_field(const Json& m, const char* key);
// The text, or null when there is none.
Json optional_text(const std::optional<std::string>& v);
// Adds the languages detection may choose from to a transcription command, when there are any:
// a command without them is what every worker, older ones included, reads as "detect among all".
void add_languages(Json& command, const std::vector<std::string>& languages);
// The language and timed segments of a "transcribe_path" reply; what is missing or malformed is
// left out (an older worker sends neither).
FileTiming file_timing(const Json& reply);

}  // namespace quillora::worker_protocol
