// Test helper: one atomic_write_file call, to be watched from outside (for example under strace).
// Usage: atomic_write_child PATH CONTENT
#include <cstdio>
#include <exception>

#include "util/files.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    try {
        quillora::atomic_write_file(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
