// From the hotkey press to the first captured sample that reaches the pending file, with the real
// tray application on a private Xvfb desktop whose microphone is a PulseAudio null sink.
//
// One clock, CLOCK_MONOTONIC, for everything: the bench presses the hotkey through XTest and
// notes the time; a playback stream into the null sink, open all along and playing silence, turns
// into a quiet tone 400 ms after the press, each sample's play time known from the stream's
// reported output delay. The tone's onset in the pending .pcm dates the file's first sample
// (onset time - onset index / 16 kHz); the figure is that minus the press time. Below zero, the
// file begins before the press. The tone stays under the silence threshold, so every dictation
// ends without the engine.
//
//   bench_first_sample_latency [--runs N] [--keep-ready] [--cold-sound-server]
//
// --keep-ready turns "Keep the microphone ready" on. The first dictation after start-up is
// reported apart from the rest. Before the app starts, the null sink's monitor is read for a
// moment: the first reader of a fresh null sink gets its first block 150 to 220 ms late here,
// whoever reads (parecord alike), which is the sound server's and not the app's;
// --cold-sound-server leaves that out, so the first dictation meets it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <portaudio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_library_messages.h"
#include "e2e_session.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr int RATE = 16000;
constexpr double TONE_AMPLITUDE = 0.004;  // RMS 0.0028: below the silence threshold of 0.005
constexpr double HUM_AMPLITUDE = 0.0005;  // always playing, far below the onset level
constexpr double ONSET_LEVEL = 0.002;
constexpr int64_t TONE_DELAY_NS = 400'000'000;

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Silence into the microphone until a tone is asked for, then a 500 Hz tone from that moment on
// (as played by the sink, by the stream's own delay report).
class TonePlayer {
  public:
    TonePlayer() {
        route_sound_library_messages();  // ALSA's and JACK's probing stay off the terminal
        if (Pa_Initialize() != paNoError) throw std::runtime_error("PortAudio cannot start");
        const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
        const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
        if (!info) throw std::runtime_error("no output device for the tone");
        PaStreamParameters out{};
        out.device = device;
        out.channelCount = 1;
        out.sampleFormat = paFloat32;
        out.suggestedLatency = info->defaultLowOutputLatency;
        PaError err = Pa_OpenStream(&stream_, nullptr, &out, RATE, 128, paNoFlag,
                                    &TonePlayer::callback, this);
        if (err == paNoError) err = Pa_StartStream(stream_);
        if (err != paNoError)
            throw std::runtime_error(std::string("tone stream: ") + Pa_GetErrorText(err));
    }
    ~TonePlayer() {
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        Pa_Terminate();
    }

    void start_at(int64_t when_ns) {
        onset_ns_.store(0);
        start_ns_.store(when_ns);
    }
    void stop() { start_ns_.store(0); }
    // When the sink played the tone's first sample; 0 before it has.
    int64_t onset_ns() const { return onset_ns_.load(); }
    double output_delay_ms() const { return delay_ms_.load(); }
    // How often the stream ran dry: a run in which it did has no trustworthy play times.
    int underflows() const { return underflows_.load(); }

  private:
    static int callback(const void*, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                        void* user) {
        auto* self = static_cast<TonePlayer*>(user);
        auto* out = static_cast<float*>(output);
        const int64_t now = now_ns();
        const double delay = time->outputBufferDacTime - time->currentTime;
        self->delay_ms_.store(delay * 1000);
        if (flags & paOutputUnderflow) self->underflows_.fetch_add(1);
        const int64_t start = self->start_ns_.load();
        if (start != self->seen_start_) self->seen_start_ = start, self->played_ = 0;
        for (unsigned long j = 0; j < frames; ++j) {
            const int64_t plays_at = now + int64_t(delay * 1e9) + int64_t(j) * 1'000'000'000 / RATE;
            // A faint hum that never sits at zero on a sample: leading exact zeros in a capture
            // are then the audio layer's padding, not the microphone.
            float sample = float(HUM_AMPLITUDE *
                                 std::sin(2 * M_PI * (double(self->hum_phase_++ % 64) + 0.5) / 64));
            if (start != 0 && plays_at >= start) {
                if (self->played_ == 0) self->onset_ns_.store(plays_at);
                sample += float(TONE_AMPLITUDE *
                                std::cos(2 * M_PI * 500.0 * double(self->played_++) / RATE));
            }
            out[j] = sample;
        }
        return paContinue;
    }

    PaStream* stream_ = nullptr;
    std::atomic<int64_t> start_ns_{0}, onset_ns_{0};
    std::atomic<double> delay_ms_{0};
    std::atomic<int> underflows_{0};
    int64_t seen_start_ = 0;  // audio thread only: the tone being played
    uint64_t played_ = 0;     // samples of it played
    uint64_t hum_phase_ = 0;
};

// The hotkey, Control+Shift+S, through XTest; gives the moment the S key went down.
int64_t press_hotkey(Display* dpy) {
    const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L),
                  shift = XKeysymToKeycode(dpy, XK_Shift_L), s = XKeysymToKeycode(dpy, XK_s);
    XTestFakeKeyEvent(dpy, ctrl, True, 0);
    XTestFakeKeyEvent(dpy, shift, True, 0);
    XSync(dpy, False);
    const int64_t pressed = now_ns();
    XTestFakeKeyEvent(dpy, s, True, 0);
    XSync(dpy, False);
    XTestFakeKeyEvent(dpy, s, False, 0);
    XTestFakeKeyEvent(dpy, shift, False, 0);
    XTestFakeKeyEvent(dpy, ctrl, False, 0);
    XSync(dpy, False);
    return pressed;
}

std::vector<float> read_samples(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples(fs::file_size(file) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()),
            std::streamsize(samples.size() * sizeof(float)));
    return samples;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    bool keep_ready = false, cold_sound_server = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--keep-ready")
            keep_ready = true;
        else if (arg == "--cold-sound-server")
            cold_sound_server = true;
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--keep-ready] [--cold-sound-server]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        Desktop desktop;
        // A loaded worker, as in daily use: a start then only asks it to stay.
        if (!test::shared_dir().empty()) desktop.place_model(test::fixture_model_dir());
        fs::create_directories(desktop.data_dir());
        test::write_file(
            desktop.data_dir() / "config.json",
            std::string(R"({"onboarded": true, "general": {"keep_microphone_ready": )") +
                (keep_ready ? "true" : "false") + "}}");
        TonePlayer tone;
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) throw std::runtime_error("cannot open the test display");

        if (!cold_sound_server &&
            run_capture({"sh", "-c", "timeout 0.5 parecord -d vmic.monitor --raw >/dev/null"})
                    .exit_code == 127)
            throw std::runtime_error("parecord is not installed");
        TargetWindow target(desktop.root(), "latency-target");
        target.activate();
        App app(desktop);
        if (!app.wait_log("Quillora running.")) throw std::runtime_error("no start:\n" + app.log());
        app.wait_log("[transcribe] worker ready", 60s);
        std::this_thread::sleep_for(1s);  // start-up's own work settles

        std::vector<double> latencies, delays;
        for (int i = 0; i <= runs; ++i) {
            const int underflows_before = tone.underflows();
            const int64_t pressed = press_hotkey(dpy);
            tone.start_at(pressed + TONE_DELAY_NS);
            const fs::path kept = desktop.root() / ("run" + std::to_string(i) + ".f32");
            if (!wait_capture(desktop, kept, 10s))
                throw std::runtime_error("no capture:\n" + app.log());
            test::wait_until([&] { return fs::file_size(kept) >= RATE * sizeof(float); }, 10s);
            press_hotkey(dpy);  // stop: silence to the pipeline, so no transcription
            test::wait_until([&] { return files_in(desktop.data_dir() / "pending") == 0; }, 10s);
            tone.stop();
            std::this_thread::sleep_for(300ms);

            const std::vector<float> samples = read_samples(kept);
            const auto onset = std::find_if(samples.begin(), samples.end(),
                                            [](float x) { return std::fabs(x) > ONSET_LEVEL; });
            if (onset == samples.end() || tone.onset_ns() == 0) {
                std::printf("run %d: no tone onset in the capture\n", i);
                continue;
            }
            // Exact zeros before the hum are the audio layer's padding: the first real sample
            // comes after them.
            const auto real = std::find_if(samples.begin(), samples.end(),
                                           [](float x) { return std::fabs(x) > 1e-6f; });
            const double padding = double(real - samples.begin());
            const double index = double(onset - real);
            if (tone.underflows() != underflows_before) {
                std::printf("run %d: the tone stream ran dry; not counted\n", i);
                continue;
            }
            const double first_sample_ns = double(tone.onset_ns()) - index * 1e9 / RATE;
            const double ms = (first_sample_ns - double(pressed)) / 1e6;
            std::printf(
                "run %2d: first sample %+7.1f ms after the press (tone onset at sample "
                "%.0f; %.0f samples of padding)\n",
                i, ms, index, padding);
            latencies.push_back(ms);
            delays.push_back(tone.output_delay_ms());
        }
        XCloseDisplay(dpy);
        if (latencies.size() < 2) throw std::runtime_error("too few runs measured");
        const double first = latencies.front();
        latencies.erase(latencies.begin());
        std::printf("\nfirst-sample latency, %s%s\n",
                    keep_ready ? "Keep the microphone ready on" : "default settings",
                    cold_sound_server ? ", the sound server's first reader" : "");
        std::printf("  first dictation after start-up: %+.1f ms\n", first);
        std::printf(
            "  later dictations (n=%zu): median %+.1f ms, p90 %+.1f ms, min %+.1f, max %+.1f\n",
            latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.9),
            *std::min_element(latencies.begin(), latencies.end()),
            *std::max_element(latencies.begin(), latencies.end()));
        std::printf("  tone stream's reported output delay: median %.1f ms\n",
                    percentile(delays, 0.5));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_first_sample_latency: %s\n", e.what());
        return 1;
    }
}
