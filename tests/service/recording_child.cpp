// A stand-in for a run that is killed while recording: streams the raw float32 samples of
// argv[1] into a pending recording as the recorder does, block by block, prints "recorded" once
// every sample is on disk, then waits to be killed. The pending folder comes from HOME /
// XDG_DATA_HOME like the app's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/pending_store.h"
#include "util/files.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string bytes = quillora::read_whole_file(argv[1]);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(reinterpret_cast<const float*>(bytes.data()), samples.size(), samples.data());

    quillora::PendingWriter writer;
    writer.open();
    for (size_t at = 0; at < samples.size(); at += 1024) {
        size_t end = std::min(samples.size(), at + 1024);
        writer.write(std::make_shared<const std::vector<float>>(samples.begin() + at,
                                                                samples.begin() + end));
    }
    // The writer flushes every block; wait until the last one is there, as a user keeps talking.
    const auto want = static_cast<std::uintmax_t>(samples.size() * sizeof(float));
    for (;;) {
        std::error_code ec;
        auto size = std::filesystem::file_size(writer.pcm_path(), ec);
        if (!ec && size >= want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("recorded\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
