// Test helper: fetches one repository into a cache, as a worker or the download child would.
// Usage: hub_download_child REPO CACHE (the server from HF_ENDPOINT). Prints the snapshot folder.
#include <cstdio>
#include <exception>

#include "engine/hub.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    try {
        std::printf("%s\n", quillora::hub::download_model_files(argv[1], argv[2]).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
