#include "engine/audio_handoff.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quillora {
namespace {

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

AudioHandoff::AudioHandoff() {
    // Close-on-exec: the worker reaches it through /proc, never by inheriting it, so workers
    // started later do not keep older recordings alive.
    fd_ = ::memfd_create("quillora-audio", MFD_CLOEXEC);
    // Reached only by processes allowed to inspect ours; readable by our user alone as well.
    if (fd_ >= 0 && ::fchmod(fd_, 0600) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) {
        in_memory_ = true;
        path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
        return;
    }
    std::string tmpl;
    try {
        tmpl = (std::filesystem::temp_directory_path() / "sv_audio_XXXXXX.f32").string();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot create audio file: ") + e.what());
    }
    // mkstemps creates the file exclusively and readable only by us.
    fd_ = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(errno_text("cannot create audio file"));
    path_ = tmpl;
}

// Constructed by the delegated constructor, so a failed append runs the destructor.
AudioHandoff::AudioHandoff(const std::vector<float>& audio) : AudioHandoff() {
    append(audio.data(), audio.size());
}

AudioHandoff::~AudioHandoff() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // The worker removes a file it has read; one it never got to is removed here.
    if (!in_memory_ && !path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

void AudioHandoff::append(const float* samples, size_t count) {
    const char* p = reinterpret_cast<const char*>(samples);
    size_t left = count * sizeof(float);
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            throw std::runtime_error(errno_text("cannot write audio file"));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace quillora
