#include "engine/subtitles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "util/json.h"
#include "util/text.h"

namespace quillora {
namespace {

constexpr OutputFormat ALL_FORMATS[] = {OutputFormat::txt, OutputFormat::srt, OutputFormat::vtt,
                                        OutputFormat::json};

// Characters as a reader counts them: UTF-8 continuation bytes do not count.
size_t char_count(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// One line of cue text: line ends and runs of white space become one space, since a blank line
// ends a cue in both subtitle formats.
std::string one_line(const std::string& text) {
    std::string out;
    bool space = false;
    for (char c : trim(text)) {
        const bool white =
            c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (white) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// A long cue as several, each given a share of its span in proportion to its characters.
void split_into(const TimedSegment& cue, std::vector<TimedSegment>& out) {
    const size_t chars = char_count(cue.text);
    const double span = cue.end - cue.start;
    const size_t pieces = std::max(static_cast<size_t>(std::ceil(span / MAX_CUE_SEC)),
                                   (chars + MAX_CUE_CHARS - 1) / MAX_CUE_CHARS);
    if (pieces <= 1) {
        out.push_back(cue);
        return;
    }
    // Greedy packing into lines of about an equal share of the characters: never more than one
    // extra line, and a word longer than the share stays whole.
    const size_t share = (chars + pieces - 1) / pieces;
    std::vector<std::string> lines;
    for (const std::string& word : words_of(cue.text)) {
        if (!lines.empty() && char_count(lines.back()) + 1 + char_count(word) <= share)
            lines.back() += " " + word;
        else
            lines.push_back(word);
    }
    // Each line's span is its characters plus the space after it, so the shares add up to the
    // whole and neighbouring cues meet exactly.
    const double total = static_cast<double>(chars + 1);
    size_t before = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t after = before + char_count(lines[i]) + 1;
        const double start = cue.start + span * static_cast<double>(before) / total;
        const double end =
            i + 1 == lines.size() ? cue.end : cue.start + span * static_cast<double>(after) / total;
        out.push_back({start, end, lines[i]});
        before = after;
    }
}

std::string cue_list(const std::vector<TimedSegment>& cues, char separator, bool numbered,
                     bool escaped) {
    std::string out;
    for (size_t i = 0; i < cues.size(); ++i) {
        if (numbered) out += std::to_string(i + 1) + "\n";
        out += cue_time(cues[i].start, separator) + " --> " + cue_time(cues[i].end, separator) +
               "\n" + (escaped ? escape_markup(cues[i].text) : cues[i].text) + "\n\n";
    }
    return out;
}

double milliseconds_rounded(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

}  // namespace

const char* format_name(OutputFormat format) {
    switch (format) {
        case OutputFormat::txt:
            return "txt";
        case OutputFormat::srt:
            return "srt";
        case OutputFormat::vtt:
            return "vtt";
        case OutputFormat::json:
            return "json";
    }
    return "txt";
}

void add_output_formats(std::vector<OutputFormat>& formats, const std::string& text) {
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string name = trim(text.substr(at, end - at));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        at = end + 1;
        const auto* known = std::find_if(std::begin(ALL_FORMATS), std::end(ALL_FORMATS),
                                         [&](OutputFormat f) { return name == format_name(f); });
        if (known == std::end(ALL_FORMATS))
            throw std::invalid_argument("unknown format \"" + name +
                                        "\" (one of: txt, srt, vtt, json)");
        if (std::find(formats.begin(), formats.end(), *known) == formats.end())
            formats.push_back(*known);
    }
}

std::string format_names(const std::vector<OutputFormat>& formats) {
    std::string out;
    for (OutputFormat f : formats) out += (out.empty() ? "" : ", ") + std::string(format_name(f));
    return out;
}

std::vector<TimedSegment> build_cues(const std::vector<TimedSegment>& segments, double duration) {
    std::vector<TimedSegment> ordered;
    for (const TimedSegment& s : segments) {
        const double start = std::isfinite(s.start) ? std::max(s.start, 0.0) : 0.0;
        const double end = std::isfinite(s.end) ? s.end : start;
        ordered.push_back({start, end, one_line(s.text)});
    }
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const TimedSegment& a, const TimedSegment& b) { return a.start < b.start; });

    // Spans that follow each other: a segment that starts inside the previous cue starts where
    // it ends; one left with no time of its own joins its text to the previous cue, or to the
    // next when it comes first.
    std::vector<TimedSegment> spans;
    std::string carried;
    for (TimedSegment& s : ordered) {
        if (s.text.empty()) continue;
        if (duration > 0) s.start = std::min(s.start, duration);
        if (!spans.empty()) s.start = std::max(s.start, spans.back().end);
        s.end = std::max(s.end, s.start);
        if (duration > 0) s.end = std::min(s.end, duration);
        if (!carried.empty()) {
            s.text = carried + " " + s.text;
            carried.clear();
        }
        if (s.end > s.start) {
            spans.push_back(s);
        } else if (!spans.empty()) {
            spans.back().text += " " + s.text;
        } else {
            carried = s.text;
        }
    }
    if (!carried.empty()) {
        const double at = duration > 0 ? duration : 0.0;
        spans.push_back({at, at, carried});
    }

    std::vector<TimedSegment> cues;
    for (const TimedSegment& span : spans) split_into(span, cues);
    return cues;
}

std::string cue_time(double seconds, char separator) {
    const long long ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000.0) : 0;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, separator, ms % 1000);
    return buf;
}

std::string format_srt(const std::vector<TimedSegment>& cues) {
    return cue_list(cues, ',', /*numbered=*/true, /*escaped=*/false);
}

std::string format_vtt(const std::vector<TimedSegment>& cues) {
    // Escaping also keeps "-->" out of a cue's text.
    return "WEBVTT\n\n" + cue_list(cues, '.', /*numbered=*/false, /*escaped=*/true);
}

std::string format_json(const std::string& language, double duration,
                        const std::vector<TimedSegment>& segments) {
    Json list = Json::array();
    for (const TimedSegment& s : segments)
        list.push_back({{"start", milliseconds_rounded(s.start)},
                        {"end", milliseconds_rounded(s.end)},
                        {"text", trim(s.text)}});
    Json out{{"language", language.empty() ? Json(nullptr) : Json(language)},
             {"duration", milliseconds_rounded(duration)},
             {"segments", std::move(list)}};
    return dump_pretty(out) + "\n";
}

std::string format_transcript(OutputFormat format, const std::string& text,
                              const std::string& language, double duration,
                              const std::vector<TimedSegment>& segments) {
    switch (format) {
        case OutputFormat::srt:
            return format_srt(build_cues(segments, duration));
        case OutputFormat::vtt:
            return format_vtt(build_cues(segments, duration));
        case OutputFormat::json:
            return format_json(language, duration, segments);
        case OutputFormat::txt:
            break;
    }
    return text;
}

}  // namespace quillora
