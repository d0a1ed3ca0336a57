#pragma once
// Transcript files besides plain text: subtitle cues built from the engine's timed segments and
// written as SubRip (.srt) or WebVTT (.vtt), and the segments themselves as JSON.
#include <string>
#include <vector>

namespace quillora {

// One segment as the engine timed it, in seconds from the start of the file; its text as the
// engine wrote it (a leading space and all).
struct TimedSegment {
    double start = 0.0;
    double end = 0.0;
    std::string text;
};

// The timing of a transcribed file, for subtitles: the language the engine used ("" when it
// decoded nothing) and its segments, in seconds from the start of the file.
struct FileTiming {
    std::string language;
    std::vector<TimedSegment> segments;
};

enum class OutputFormat { txt, srt, vtt, json };

// "txt", "srt", "vtt", "json": also the file extension without its dot.
const char* format_name(OutputFormat format);
// Adds the formats named in text ("srt" or "srt,vtt"; case and spaces ignored) to formats,
// leaving out those already there. Throws std::invalid_argument naming an unknown format.
void add_output_formats(std::vector<OutputFormat>& formats, const std::string& text);
// The names of formats joined with ", ".
std::string format_names(const std::vector<OutputFormat>& formats);

// Longest cue before a segment is split, in seconds and in characters.
constexpr double MAX_CUE_SEC = 7.0;
constexpr size_t MAX_CUE_CHARS = 84;

// Cues for a player: text trimmed, empty segments left out, times inside 0..duration (when
// duration > 0), in order, none ending before it starts or overlapping the next; a segment
// longer than MAX_CUE_SEC or MAX_CUE_CHARS is split at word boundaries, its span shared out by
// characters (the engine times segments, not words).
std::vector<TimedSegment> build_cues(const std::vector<TimedSegment>& segments, double duration);

// "HH:MM:SS,mmm" (separator ',') or "HH:MM:SS.mmm" (separator '.'); negative times read as 0.
std::string cue_time(double seconds, char separator);

std::string format_srt(const std::vector<TimedSegment>& cues);
std::string format_vtt(const std::vector<TimedSegment>& cues);
// {"language", "duration", "segments": [{"start", "end", "text"}]}, UTF-8, the segments as the
// engine gave them (texts trimmed); an unknown language is null.
std::string format_json(const std::string& language, double duration,
                        const std::vector<TimedSegment>& segments);

// The file's contents in format: txt is the transcript exactly, the others come from segments.
std::string format_transcript(OutputFormat format, const std::string& text,
                              const std::string& language, double duration,
                              const std::vector<TimedSegment>& segments);

}  // namespace quillora
