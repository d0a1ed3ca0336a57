// Test helper: records a deterministic signal into a pending recording until it is killed.
// Usage: pending_child FOLDER. Sample i of the recording is i * 1e-6. After each block it waits
// until the writer has flushed it and prints the file's byte size, so the parent knows what
// must survive a kill.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "audio/pending_store.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    quillora::PendingWriter writer(16000, argv[1]);
    writer.open();
    std::printf("id %s\n", writer.id().c_str());
    std::fflush(stdout);
    long next = 0;
    for (long block = 0;; ++block) {
        auto samples = std::make_shared<std::vector<float>>(1024);
        for (auto& s : *samples) s = float(next++) * 1e-6f;
        writer.write(samples);
        struct stat st {};
        long want = (block + 1) * 1024 * 4;
        while (stat(writer.pcm_path().c_str(), &st) != 0 || st.st_size < want)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::printf("flushed %ld\n", long(st.st_size));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
