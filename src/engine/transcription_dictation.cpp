// A dictation streamed to the worker while it is recorded: "stream_begin", then its audio in
// "stream_audio" lines (base64 of little-endian 32-bit floats), then "stream_finish" (answered
// as "transcribe" is) or "stream_cancel". Only "stream_finish" has a reply, so the others are
// written outside the request lock and never count as commands in flight.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "engine/transcription.h"
#include "engine/transcription_impl.h"
#include "engine/worker_protocol.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/one_shot_timer.h"
#include "util/text.h"

namespace quillora {
namespace {

using worker_protocol::add_languages;
using worker_protocol::ok_field;
using worker_protocol::optional_text;
using worker_protocol::str_field;

constexpr size_t kSamplesPerLine = 16000;  // a second of audio, 85 kB of base64

Json dictation_command(const char* name, const std::optional<std::string>& language,
                       const std::optional<std::string>& initial_prompt,
                       const std::vector<std::string>& languages) {
    Json command{{"cmd", name},
                 {"language", optional_text(language)},
                 {"initial_prompt", optional_text(initial_prompt)}};
    add_languages(command, languages);
    return command;
}

std::string audio_line(const float* samples, size_t n) {
    return dump_ascii_line(
               Json{{"cmd", "stream_audio"},
                    {"samples", base64_encode(std::string_view(
                                    reinterpret_cast<const char*>(samples), n * sizeof(float)))}}) +
           "\n";
}

}  // namespace

std::shared_ptr<WorkerProcess> TranscriptionService::Impl::streaming_worker() {
    std::lock_guard<std::mutex> lock(process_mutex);
    if (!worker || !ready_flag || !worker->streams || worker->exited()) return nullptr;
    return worker;
}

bool TranscriptionService::Impl::push_dictation(const std::shared_ptr<WorkerProcess>& w,
                                                DictationStream& s) {
    // A worker new to this dictation (the first one ready, or one started since the last
    // died) gets it from its beginning.
    const bool begin = s.generation != w->generation;
    const size_t from = begin ? 0 : s.sent;
    std::lock_guard<std::mutex> lock(process_mutex);
    bool ok = worker == w;
    if (ok && begin) ok = w->write_line(dump_ascii_line(s.begin) + "\n");
    for (size_t at = from; ok && at < s.audio.size(); at += kSamplesPerLine)
        ok = w->write_line(
            audio_line(s.audio.data() + at, std::min(kSamplesPerLine, s.audio.size() - at)));
    s.generation = ok ? w->generation : 0;  // what went missing goes again to the next worker
    s.sent = ok ? s.audio.size() : 0;
    return ok;
}

void TranscriptionService::Impl::feed_main() {
    set_current_thread_name("dictation-feed");
    // The feed's own copy of what it sent: the audio thread appends to the shared one.
    DictationStream mine;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(feed.mutex);
            // Also woken now and then without audio: the worker may have become ready.
            feed.cv.wait_for(lock, std::chrono::milliseconds(250), [&] {
                return feed.closing || feed.stream.audio.size() > mine.audio.size();
            });
            if (feed.closing) return;
            if (mine.begin.is_null()) mine.begin = feed.stream.begin;
            mine.audio.insert(mine.audio.end(),
                              feed.stream.audio.begin() + static_cast<long>(mine.audio.size()),
                              feed.stream.audio.end());
        }
        try {
            if (auto w = streaming_worker()) push_dictation(w, mine);
        } catch (...) {
            log_line("[transcribe] dictation feed error: " + describe_current_exception());
        }
        std::lock_guard<std::mutex> lock(feed.mutex);
        feed.stream.generation = mine.generation;
        feed.stream.sent = mine.sent;
    }
}

std::optional<TranscriptionService::Impl::DictationStream>
TranscriptionService::Impl::take_dictation(uint64_t serial) {
    std::lock_guard<std::mutex> threads(feed.thread_mutex);
    {
        std::lock_guard<std::mutex> lock(feed.mutex);
        if (feed.serial == 0 || (serial != 0 && feed.serial != serial)) return std::nullopt;
        feed.closing = true;
    }
    feed.cv.notify_all();
    if (feed.thread.joinable()) feed.thread.join();
    std::lock_guard<std::mutex> lock(feed.mutex);
    feed.serial = 0;
    return std::exchange(feed.stream, {});
}

uint64_t TranscriptionService::begin_dictation(const std::optional<std::string>& language,
                                               const std::optional<std::string>& initial_prompt,
                                               const std::vector<std::string>& languages) {
    auto& f = impl_->feed;
    cancel_dictation(0);
    try {
        std::lock_guard<std::mutex> threads(f.thread_mutex);
        uint64_t serial;
        {
            std::lock_guard<std::mutex> lock(f.mutex);
            f.stream = {};
            f.stream.begin = dictation_command("stream_begin", language, initial_prompt, languages);
            f.closing = false;
            serial = f.serial = ++f.last_serial;
        }
        f.thread = std::thread([impl = impl_] { impl->feed_main(); });
        return serial;
    } catch (...) {
        log_line("[transcribe] dictation feed not started: " + describe_current_exception());
        std::lock_guard<std::mutex> lock(f.mutex);
        f.serial = 0;
        return 0;
    }
}

void TranscriptionService::add_dictation_audio(const float* samples, std::size_t count) {
    auto& f = impl_->feed;
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        if (f.serial == 0 || f.closing) return;
        f.stream.audio.insert(f.stream.audio.end(), samples, samples + count);
    }
    f.cv.notify_one();
}

TranscribeOutcome TranscriptionService::finish_dictation(
    uint64_t dictation, const std::vector<float>& audio, const std::optional<std::string>& language,
    const std::optional<std::string>& initial_prompt, const std::vector<std::string>& languages) {
    std::optional<Impl::DictationStream> s;
    try {
        s = dictation != 0 ? impl_->take_dictation(dictation) : std::nullopt;
        // The recording is the caller's: blocks it has beyond the stream's are sent now.
        if (s && s->audio.size() <= audio.size() &&
            std::equal(s->audio.begin(), s->audio.end(), audio.begin()))
            s->audio.insert(s->audio.end(), audio.begin() + static_cast<long>(s->audio.size()),
                            audio.end());
        else
            s.reset();
        // A worker that took none of it yet (ready only now, or replacing one that died) gets
        // the whole recording here and transcribes it at once, as transcribe_outcome would.
        std::shared_ptr<WorkerProcess> w = s ? impl_->streaming_worker() : nullptr;
        if (!w || !impl_->push_dictation(w, *s)) s.reset();
    } catch (...) {
        log_line("[transcribe] streamed dictation lost: " + describe_current_exception());
        s.reset();
    }
    if (!s) return transcribe_outcome(audio, language, initial_prompt, languages);
    const double seconds = double(audio.size()) / worker_protocol::WORKER_SAMPLE_RATE;
    std::string why;
    // No longer than today's wait for the whole recording: most of it is done already.
    auto reply =
        impl_->send_command(dictation_command("stream_finish", language, initial_prompt, languages),
                            std::max(impl_->timings.transcribe_min_wait_sec, 4.0 * seconds), &why);
    return Impl::outcome_of(reply, why);
}

TranscribeOutcome TranscriptionService::Impl::outcome_of(const std::optional<Json>& reply,
                                                         const std::string& why) {
    if (!reply) return {"", why};
    if (!ok_field(*reply)) {
        const std::string error = str_field(*reply, "error");
        log_line("[transcribe] failed: " + error);
        return {"", error.empty() ? "the speech engine failed"
                                  : "the speech engine failed (" + error + ")"};
    }
    return {trim(str_field(*reply, "text")), std::nullopt};
}

void TranscriptionService::cancel_dictation(uint64_t dictation) {
    std::optional<Impl::DictationStream> s;
    try {
        s = impl_->take_dictation(dictation);
    } catch (...) {
        log_line("[transcribe] error: " + describe_current_exception());
    }
    if (!s || s->generation == 0) return;
    std::lock_guard<std::mutex> lock(impl_->process_mutex);
    if (impl_->worker && impl_->worker->generation == s->generation)
        impl_->worker->write_line(dump_ascii_line(Json{{"cmd", "stream_cancel"}}) + "\n");
}

}  // namespace quillora
