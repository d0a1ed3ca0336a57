#pragma once
// The parts of the Hub client that read the server's answers: header lines, a repository's
// listing and the metadata of one file (with its redirects). Kept apart from the transfers so
// that they can be run on any bytes (the fuzz targets do).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillora::hub {

struct Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, last value wins
    std::string body;
};

// One header line as the transfer delivers it ("Name: value\r\n", or a status line, which starts
// a new header block after a followed redirect).
void add_header_line(Response& r, const std::string& line);

struct RepoListing {
    std::string commit;
    std::vector<std::string> files;  // model files only, model.bin last
};

// The answer to /api/models/REPO/revision/main. Throws HubError saying what is wrong.
RepoListing parse_repo_listing(const std::string& repo_id, const Response& r);

struct RemoteFile {
    std::string name;
    std::string etag;
    uint64_t size = 0;
    std::string url;  // where the bytes come from (a redirect target for large files)
};

// The answer to a HEAD of f.url: f completed (etag, size, where the bytes come from), or the
// next address to ask when the server redirects within itself (then f.url is that address).
// Throws HubError saying what is wrong.
std::optional<std::string> read_file_answer(const std::string& repo_id, RemoteFile& f,
                                            const Response& r);

}  // namespace quillora::hub
