#include <cmath>
#include <string>

#include "whisper/mel.h"
#include "whisper/transcriber.h"
#include "whisper/window_memo.h"

namespace quillora::whisper {
namespace {

// The speech filter may still change its mind about the last seconds: a pause ends a chunk only
// after 2 s of silence, and chunks are padded by 0.4 s. Audio older than this is taken as
// settled (a later change is still caught, by the memo, at the cost of a window done twice).
constexpr std::size_t kUnsettledSamples = 3 * kSampleRate;
// A look at the grown input is taken once the next window may be whole, so that it starts as
// soon as its audio has settled: when the last look knew how much that window lacked, after as
// much more settled audio (the speech filter's output grows no faster than its input), else
// after a short while.
constexpr std::size_t kLookAgain = 2 * kSampleRate;

}  // namespace

TranscriptionStream::TranscriptionStream(WhisperModel& model, TranscribeOptions options)
    : model_(model),
      options_(std::move(options)),
      memo_(model.make_memo()),
      next_pass_at_(static_cast<std::size_t>(kWindowSamples)) {}

TranscriptionStream::~TranscriptionStream() = default;

void TranscriptionStream::append(const float* samples, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(samples[i]))
            throw Error("audio sample " + std::to_string(audio_.size() + i) +
                        " is not a finite number");
    audio_.insert(audio_.end(), samples, samples + n);
}

bool TranscriptionStream::advance() {
    if (pass_) {
        const bool more = pass_->segments.next().has_value();
        seconds_ahead_ = std::max(seconds_ahead_, pass_->segments.done_seconds());
        if (more) return true;
        // Every settled window is done.
        next_pass_at_ = pass_settled_ + pass_->segments.samples_short().value_or(kLookAgain);
        pass_.reset();
    }
    const std::size_t settled =
        options_.vad_filter
            ? (audio_.size() > kUnsettledSamples ? audio_.size() - kUnsettledSamples : 0)
            : audio_.size();
    if (settled < next_pass_at_) return false;
    pass_settled_ = settled;
    memo_->begin_pass();
    pass_.emplace(model_.transcribe(audio_, options_, *memo_, settled));
    return true;
}

Transcription TranscriptionStream::finish() {
    pass_.reset();
    memo_->begin_pass();
    return model_.transcribe(audio_, options_, *memo_, std::nullopt);
}

TranscriptionStream::Progress TranscriptionStream::progress() const {
    Progress p;
    p.seconds = static_cast<double>(audio_.size()) / kSampleRate;
    p.seconds_ahead = seconds_ahead_;
    p.encodes = memo_->counts().encodes;
    p.reused_decodes = memo_->counts().reused_decodes;
    return p;
}

}  // namespace quillora::whisper
