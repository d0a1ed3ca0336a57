#pragma once
// How a recording's samples reach a worker that runs as a separate process: an anonymous memory
// file (memfd) that the worker opens through /proc/<our pid>/fd/<n>, the path the "transcribe"
// command carries. It needs no free disk space and leaves nothing behind in the temporary folder.
// Where memory files are not available, a private file in the temporary folder stands in.
//
// The samples are 32-bit floats in native (little-endian) order, as the worker reads them. The
// memory file may be appended to after creation (a later writer can stream into it), and the
// worker reads whatever it holds when it opens the path.
#include <string>
#include <vector>

namespace quillora {

class AudioHandoff {
  public:
    // Holds no samples yet. Throws std::runtime_error when neither kind of file can be made.
    AudioHandoff();
    // Holds audio. Throws std::runtime_error (leaving nothing behind) when it cannot.
    explicit AudioHandoff(const std::vector<float>& audio);
    // Closes the memory file, or removes the stand-in file.
    ~AudioHandoff();
    AudioHandoff(const AudioHandoff&) = delete;
    AudioHandoff& operator=(const AudioHandoff&) = delete;

    // Adds samples at the end. Throws std::runtime_error when they cannot be written.
    void append(const float* samples, size_t count);
    // The path to hand to the worker; valid while this object lives.
    const std::string& path() const { return path_; }
    // True when the samples sit in memory, not in a file on disk.
    bool in_memory() const { return in_memory_; }

  private:
    int fd_ = -1;
    std::string path_;
    bool in_memory_ = false;
};

}  // namespace quillora
