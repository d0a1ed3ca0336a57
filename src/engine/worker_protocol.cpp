/*
 * Helpers that read fields from a worker's JSON replies and fill in its commands, each giving an
 * empty, zero or false value when a field is missing or of the wrong type. plain_load_failure
 * turns a load error into a sentence for the user.
 */
#include "engine/worker_protocol.h"

#include "engine/transcription.h"
#include "engine/whisper_catalog.h"

namespace quillora {
namespace worker_protocol {

std::string str_field(const Json& m, const char* key) {
    auto it = m.find(key);
    return (it != m.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

namespace {

// Only a JSON true counts; a missing field, "true" as text, or 1 gives false.
bool true_field(const Json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

FileTiming file_timing(const Json& reply) {
    FileTiming timing;
    timing.language = str_field(reply, "language");
    auto list = reply.find("segments");
    // A reply without a segments list still gives its language.
    if (list == reply.end() || !list->is_array()) return timing;
    for (const Json& s : *list) {
        if (!s.is_object()) continue;
        auto start = s.find("start"), end = s.find("end");
        // A segment without a numeric start and end is skipped; its text defaults to empty.
        if (start == s.end() || end == s.end() || !start->is_number() || !end->is_number())
            continue;
        timing.segments.push_back({start->get<double>(), end->get<double>(), str_field(s, "text")});
    }
    return timing;
}

bool ok_field(const Json& m) {
    return true_field(m, "ok");
}

bool damaged_field(const Json& m) {
    return true_field(m, "damaged");
}

bool cancelled_field(const Json& m) {
    return true_field(m, "cancelled");
}

double number_field(const Json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_number() ? it->get<double>() : 0.0;
}

Json optional_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

void add_languages(Json& command, const std::vector<std::string>& languages) {
    // An empty list adds no field, so the worker gets the same command as when no languages are
    // chosen.
    if (!languages.empty()) command["languages"] = languages;
}

}  // namespace worker_protocol

// The error is matched on text fragments in a fixed order: damage first, then an unknown name,
// then each kind of download failure, with a generic load failure last. An error containing
// "cannot fetch" but not "cannot reach" gets the sentence with the error in parentheses.
std::string plain_load_failure(const std::string& model_name, const std::string& error,
                               bool damaged) {
    const std::string model = "the speech model \"" + friendly_label(model_name) + "\"";
    if (damaged)
        return model + " is damaged (" + error +
               "); download it again with the model selector in Settings, General";
    const auto has = [&](const char* fragment) {
        return error.find(fragment) != std::string::npos;
    };
    if (has("unknown model name"))
        return "the model \"" + model_name + "\" chosen in the settings is not one Quillora knows";
    // A download happens only for a model that is not in the models folder yet.
    if (has("cannot reach"))
        return model +
               " is not downloaded yet, and downloading it failed because the download "
               "server cannot be reached (no network connection?)";
    if (has("downloads are switched off"))
        return model + " is not downloaded yet, and downloads are switched off";
    if (has("cannot fetch") || has("cannot list") || has("download of"))
        return model + " is not downloaded yet, and downloading it failed (" + error + ")";
    return model + " could not be loaded (" + error + ")";
}

}  // namespace quillora
