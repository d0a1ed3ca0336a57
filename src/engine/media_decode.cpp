#include "engine/media_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/audio_files.h"
#include "util/log.h"

namespace quillora {
namespace {

// What went wrong, in our words where FFmpeg's would puzzle the user (a file of no known format
// or a damaged one reads "Invalid data found when processing input" or "Invalid argument").
std::string av_error_text(int err) {
    if (err == AVERROR_INVALIDDATA || err == AVERROR(EINVAL))
        return "not an audio or video file that can be read, or a damaged one";
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

[[noreturn]] void fail(const std::string& what, int err) {
    throw MediaDecodeError(what + ": " + av_error_text(err));
}

// FFmpeg's own messages ("[mp3float @ 0x…] Header missing", once per damaged frame) are details
// for whoever investigates: debug log lines, never the terminal. The user hears our account of
// the failure through the error thrown.
void ffmpeg_log_to_debug(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    thread_local int print_prefix = 1;
    char line[1024];
    av_log_format_line2(context, level, format, args, line, sizeof line, &print_prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!text.empty()) log_debug_line("[ffmpeg] " + std::string(text));
}

// The file opened without waiting (a pipe with no writer would block an ordinary open for
// ever) and checked to be a regular file. FFmpeg reads this descriptor, not the path, so a path
// replaced by a pipe after the batch looked at it cannot hang the worker either.
class RegularFile {
  public:
    explicit RegularFile(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ < 0) throw MediaDecodeError("cannot open " + path + ": " + std::strerror(errno));
        // The descriptor's own name in /proc stats the very file held.
        if (auto refusal = not_a_regular_file("/proc/self/fd/" + std::to_string(fd_))) {
            ::close(fd_);
            throw MediaDecodeError(*refusal);
        }
    }
    ~RegularFile() { ::close(fd_); }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    static int read(void* opaque, uint8_t* buf, int size) {
        const int fd = static_cast<RegularFile*>(opaque)->fd_;
        ssize_t n;
        do n = ::read(fd, buf, static_cast<size_t>(size));
        while (n < 0 && errno == EINTR);
        if (n == 0) return AVERROR_EOF;
        return n < 0 ? AVERROR(errno) : static_cast<int>(n);
    }

    static int64_t seek(void* opaque, int64_t offset, int whence) {
        const int fd = static_cast<RegularFile*>(opaque)->fd_;
        if (whence == AVSEEK_SIZE) {
            struct stat st;
            return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : int64_t(at);
    }

  private:
    int fd_;
};

struct IoFreer {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);  // FFmpeg may have replaced the buffer first given
        avio_context_free(&io);
    }
};

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Converts decoded frames and appends them to the output. A stream may change its channel
// layout, sample rate or sample format mid-way (concatenated files, broadcast captures): the
// converter is set up from the first frame and set up again, after draining, for every frame that
// differs from the one before.
class Resampler {
  public:
    explicit Resampler(std::vector<float>& out) : out_(out) {}
    ~Resampler() { av_channel_layout_uninit(&layout_); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    void push(const AVFrame& frame) {
        if (!_matches(frame)) {
            drain();
            _set_up(frame);
        }
        _convert(const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    }

    // Takes out what the converter still holds (the tail of its filter).
    void drain() {
        if (swr_) _convert(nullptr, 0);
    }

  private:
    bool _matches(const AVFrame& frame) const {
        return swr_ && frame.format == format_ && frame.sample_rate == rate_ &&
               av_channel_layout_compare(&frame.ch_layout, &layout_) == 0;
    }

    void _set_up(const AVFrame& frame) {
        swr_.reset();
        av_channel_layout_uninit(&layout_);
        int rc = av_channel_layout_copy(&layout_, &frame.ch_layout);
        if (rc < 0) fail("cannot set up the resampler", rc);
        format_ = frame.format;
        rate_ = frame.sample_rate;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, MEDIA_SAMPLE_RATE, &layout_,
                                 static_cast<AVSampleFormat>(format_), rate_, 0, nullptr);
        swr_.reset(raw);
        if (rc < 0) fail("cannot set up the resampler", rc);
        if ((rc = swr_init(swr_.get())) < 0) {
            swr_.reset();
            fail("cannot set up the resampler", rc);
        }
    }

    void _convert(const uint8_t** in, int in_count) {
        const int capacity = swr_get_out_samples(swr_.get(), in_count) + 32;
        if (capacity <= 0) return;
        const size_t old = out_.size();
        out_.resize(old + static_cast<size_t>(capacity));
        uint8_t* dst = reinterpret_cast<uint8_t*>(out_.data() + old);
        int n = swr_convert(swr_.get(), &dst, capacity, in, in_count);
        if (n < 0) {
            out_.resize(old);
            fail("cannot resample the audio", n);
        }
        out_.resize(old + static_cast<size_t>(n));
    }

    std::unique_ptr<SwrContext, SwrFreer> swr_;
    std::vector<float>& out_;
    AVChannelLayout layout_{};
    int format_ = -1;
    int rate_ = 0;
};

}  // namespace

std::vector<float> decode_media_file(const std::string& path) {
    static std::once_flag log_routed;
    std::call_once(log_routed, [] { av_log_set_callback(ffmpeg_log_to_debug); });
    RegularFile file(path);
    constexpr int IO_BUFFER = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
    if (!buffer) throw MediaDecodeError("out of memory");
    std::unique_ptr<AVIOContext, IoFreer> io(avio_alloc_context(
        buffer, IO_BUFFER, 0, &file, &RegularFile::read, nullptr, &RegularFile::seek));
    if (!io) {
        av_free(buffer);
        throw MediaDecodeError("out of memory");
    }
    AVFormatContext* raw_fmt = avformat_alloc_context();
    if (!raw_fmt) throw MediaDecodeError("out of memory");
    raw_fmt->pb = io.get();
    raw_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The path names the format's usual extension for the probe; the data come from file.
    int rc = avformat_open_input(&raw_fmt, path.c_str(), nullptr, nullptr);
    if (rc < 0) fail("cannot open " + path, rc);
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw_fmt);
    if ((rc = avformat_find_stream_info(fmt.get(), nullptr)) < 0)
        fail("cannot read the streams of " + path, rc);

    const AVCodec* codec = nullptr;
    const int stream_index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_index < 0) fail("no audio stream in " + path, stream_index);
    AVStream* stream = fmt->streams[stream_index];

    std::unique_ptr<AVCodecContext, CodecFreer> cc(avcodec_alloc_context3(codec));
    if (!cc) throw MediaDecodeError("out of memory");
    if ((rc = avcodec_parameters_to_context(cc.get(), stream->codecpar)) < 0)
        fail("cannot read the codec parameters", rc);
    // Without the stream's time base, MP3, Vorbis and Opus decoders complain about skipped samples.
    cc->pkt_timebase = stream->time_base;
    if ((rc = avcodec_open2(cc.get(), codec, nullptr)) < 0) fail("cannot open the decoder", rc);

    std::vector<float> out;
    Resampler resampler(out);
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame) throw MediaDecodeError("out of memory");

    auto receive_all = [&] {
        while (true) {
            int r = avcodec_receive_frame(cc.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) fail("cannot decode " + path, r);
            resampler.push(*frame);
            av_frame_unref(frame.get());
        }
    };

    while ((rc = av_read_frame(fmt.get(), packet.get())) >= 0) {
        if (packet->stream_index == stream_index) {
            int s = avcodec_send_packet(cc.get(), packet.get());
            av_packet_unref(packet.get());
            if (s < 0 && s != AVERROR(EAGAIN)) fail("cannot decode " + path, s);
            receive_all();
        } else {
            av_packet_unref(packet.get());
        }
    }
    if (rc != AVERROR_EOF) fail("cannot read " + path, rc);
    avcodec_send_packet(cc.get(), nullptr);
    receive_all();
    resampler.drain();
    return out;
}

}  // namespace quillora
