// The Hub client's reading of the server's answers: a repository's listing, then the metadata
// of a file through up to five answers (redirects within the server, to storage, failures).
// Input: the listing's body, then each answer's header lines (its status from the first line,
// "HTTP/1.1 302"), split by the file separator.
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "engine/hub.h"
#include "engine/hub_answers.h"
#include "fuzz_support.h"

using namespace quillora;

namespace {

hub::Response answer(const std::string& text, long status) {
    hub::Response r;
    r.status = status;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("HTTP/", 0) == 0) {
            const auto space = line.find(' ');
            if (space != std::string::npos)
                r.status = std::strtol(line.c_str() + space, nullptr, 10);
        }
        hub::add_header_line(r, line + "\n");
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_files(data, size, 6);
    try {
        hub::Response listing;
        listing.status = 200;
        listing.body = parts[0];
        hub::parse_repo_listing("org/model", listing);
    } catch (const hub::HubError&) {
    }
    try {
        hub::RemoteFile f{"model.bin", "", 0, "http://127.0.0.1:1/org/model/resolve/abc/model.bin"};
        for (std::size_t hop = 1; hop < parts.size(); ++hop)
            if (!hub::read_file_answer("org/model", f, answer(parts[hop], 200))) break;
    } catch (const hub::HubError&) {
    }
    return 0;
}
