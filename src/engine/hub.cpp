#include "engine/hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/hub_answers.h"
#include "engine/version.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/log.h"

namespace quillora::hub {
namespace fs = std::filesystem;
namespace {

constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";
constexpr const char* REVISION = "main";
constexpr int DOWNLOAD_ATTEMPTS = 3;
// The model weights go last: their snapshot entry is what marks a download as complete.
constexpr const char* WEIGHTS_FILE = "model.bin";

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

long env_seconds(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end == v || d <= 0) return fallback;
    return std::max(1L, static_cast<long>(d + 0.5));
}

bool is_hex(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
    });
}

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    add_header_line(*static_cast<Response*>(user), std::string(data, size * count));
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Response*>(user);
    if (r->body.size() > (1u << 20)) return 0;  // metadata answers are small
    r->body.append(data, size * count);
    return size * count;
}

std::unique_ptr<CURL, CurlFree> new_handle(const std::string& url, curl_slist* headers) {
    ensure_curl();
    std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
    if (!c) throw HubError("cannot start an HTTP transfer");
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, (std::string("quillora/") + APP_VERSION).c_str());
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    return c;
}

std::unique_ptr<curl_slist, SlistFree> identity_headers() {
    // Sizes must be those of the stored bytes, never of a compressed transfer.
    return std::unique_ptr<curl_slist, SlistFree>(
        curl_slist_append(nullptr, "Accept-Encoding: identity"));
}

// A small metadata request (GET or HEAD) with the metadata timeout. Redirects are not followed:
// the caller decides which ones to take.
Response metadata_request(const std::string& url, bool head) {
    auto headers = identity_headers();
    auto c = new_handle(url, headers.get());
    Response r;
    const long timeout = env_seconds("HF_HUB_ETAG_TIMEOUT", 10);
    curl_easy_setopt(c.get(), CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r);
    CURLcode rc = curl_easy_perform(c.get());
    if (rc != CURLE_OK) throw HubError("cannot reach " + url + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

std::string header(const Response& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

std::string normalize_etag(std::string etag) {
    if (etag.rfind("W/", 0) == 0) etag = etag.substr(2);
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    return etag;
}

std::string http_failure(const std::string& what, long status) {
    std::string reason = status == 404   ? " (not found)"
                         : status == 401 ? " (not found or not public)"
                         : status == 403 ? " (access refused)"
                                         : "";
    return what + ": HTTP " + std::to_string(status) + reason;
}

// "scheme://host[:port]" of a URL, against which a redirect to "/path" resolves.
std::string origin_of(const std::string& url) {
    const auto scheme = url.find("://");
    const auto path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

// Hex digest of a file's contents, prefixed by prefix (empty for none). Throws HubError.
std::string file_digest(const fs::path& path, const EVP_MD* md, const std::string& prefix) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HubError(errno_message("cannot read", path));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        throw HubError("cannot compute a digest");
    if (!prefix.empty()) EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size());
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) throw HubError(errno_message("cannot read", path));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Whether a file's content is what the server's ETag for it says: the SHA-256 of a large file,
// the git blob hash of a small one. An ETag of neither form cannot be checked and passes.
bool content_matches_etag(const fs::path& file, std::string etag) {
    etag = lower(etag);
    if (!is_hex(etag) || (etag.size() != 64 && etag.size() != 40)) return true;
    std::error_code ec;
    const uint64_t size = fs::file_size(file, ec);
    if (ec) return false;
    if (etag.size() == 64) return file_digest(file, EVP_sha256(), "") == etag;
    std::string header = "blob " + std::to_string(size);
    header.push_back('\0');
    return file_digest(file, EVP_sha1(), header) == etag;
}

// What a file looked like when its hash was last checked, kept in blobs/<etag>.verified: while
// its size, modification time and inode are unchanged it is not read again, so a cached model is
// hashed once rather than on every load. Any change (truncated, rewritten, replaced) means a new
// hash; a missing or unreadable stamp only costs that hash, it never fails anything.
std::string file_facts(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return std::to_string(st.st_size) + " " + std::to_string(mtime_ns) + " " +
           std::to_string(st.st_ino);
}

fs::path verified_stamp(const fs::path& blob) {
    return fs::path(blob).concat(".verified");
}

std::string stamp_text(const std::string& facts, const std::string& etag) {
    return facts + " " + lower(etag) + "\n";
}

void record_verified(const fs::path& blob, const std::string& facts, const std::string& etag) {
    if (facts.empty()) return;
    try {
        atomic_write_file(verified_stamp(blob), stamp_text(facts, etag));
    } catch (const std::exception&) {
        // A cache that cannot take the stamp is hashed again next time.
    }
}

void forget_verified(const fs::path& blob) {
    std::error_code ignored;
    fs::remove(verified_stamp(blob), ignored);
}

// Whether a complete blob still holds what its etag names: by its stamp when the file is
// unchanged since it was last hashed, otherwise by hashing it (and stamping it when intact).
bool blob_is_intact(const fs::path& blob, const std::string& etag) {
    const std::string facts = file_facts(blob);
    if (facts.empty()) return false;
    try {
        if (read_whole_file(verified_stamp(blob)) == stamp_text(facts, etag)) return true;
    } catch (const std::exception&) {
    }
    if (!content_matches_etag(blob, etag)) return false;
    // A file that changed while it was read is not stamped: the next use hashes it again.
    if (file_facts(blob) == facts) record_verified(blob, facts, etag);
    return true;
}

// An exclusive lock on one blob of one repository, shared with every process using the cache
// (the other worker, the download child, the Hub's own client): <cache>/.locks/<repo>/<etag>.lock.
class BlobLock {
  public:
    BlobLock(const fs::path& locks, const std::string& etag) {
        std::error_code ec;
        fs::create_directories(locks, ec);
        const fs::path path = locks / (etag + ".lock");
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw HubError(errno_message("cannot create the lock", path));
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            std::string msg = errno_message("cannot lock", path);
            ::close(fd_);
            throw HubError(msg);
        }
    }
    ~BlobLock() { ::close(fd_); }  // closing releases the lock
    BlobLock(const BlobLock&) = delete;
    BlobLock& operator=(const BlobLock&) = delete;

  private:
    int fd_ = -1;
};

RepoListing list_repo(const std::string& repo_id) {
    const std::string url = endpoint() + "/api/models/" + repo_id + "/revision/" + REVISION;
    return parse_repo_listing(repo_id, metadata_request(url, false));
}

RemoteFile describe_file(const std::string& repo_id, const std::string& commit,
                         const std::string& name) {
    RemoteFile f{name, "", 0, endpoint() + "/" + repo_id + "/resolve/" + commit + "/" + name};
    for (int hop = 0; hop < 5; ++hop)
        if (!read_file_answer(repo_id, f, metadata_request(f.url, true))) return f;
    throw HubError("too many redirects for " + name);
}

}  // namespace

void add_header_line(Response& r, const std::string& line) {
    // A new status line starts a new header block (after a followed redirect).
    if (line.rfind("HTTP/", 0) == 0) r.headers.clear();
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        auto b = value.find_first_not_of(" \t");
        auto e = value.find_last_not_of(" \t\r\n");
        r.headers[lower(line.substr(0, colon))] =
            b == std::string::npos ? "" : value.substr(b, e - b + 1);
    }
}

RepoListing parse_repo_listing(const std::string& repo_id, const Response& r) {
    if (r.status != 200) throw HubError(http_failure("cannot list " + repo_id, r.status));
    Json info = Json::parse(r.body, nullptr, false);
    if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string())
        throw HubError("the server's description of " + repo_id + " is not readable");
    RepoListing listing;
    listing.commit = info["sha"].get<std::string>();
    // The commit becomes a folder name: only a plain hash is accepted.
    if (!is_hex(listing.commit))
        throw HubError("the server named an invalid revision for " + repo_id);
    if (info.contains("siblings") && info["siblings"].is_array())
        for (const auto& s : info["siblings"])
            if (s.is_object() && s.contains("rfilename") && s["rfilename"].is_string() &&
                is_model_file(s["rfilename"].get<std::string>()))
                listing.files.push_back(s["rfilename"].get<std::string>());
    if (std::find(listing.files.begin(), listing.files.end(), WEIGHTS_FILE) == listing.files.end())
        throw HubError(repo_id + " has no " + WEIGHTS_FILE);
    // Weights last, so their snapshot entry is made after every other one.
    std::stable_partition(listing.files.begin(), listing.files.end(),
                          [](const std::string& f) { return f != WEIGHTS_FILE; });
    return listing;
}

std::optional<std::string> read_file_answer(const std::string& repo_id, RemoteFile& f,
                                            const Response& r) {
    const std::string& name = f.name;
    const std::string location = header(r, "location");
    const bool redirect = r.status >= 300 && r.status < 400 && !location.empty();
    // A relative redirect stays on the server (a renamed repository): follow it for the
    // metadata. An absolute one points at the storage the bytes come from.
    if (redirect && location[0] == '/') {
        f.url = origin_of(f.url) + location;
        return f.url;
    }
    if (!redirect && r.status != 200)
        throw HubError(http_failure("cannot fetch " + repo_id + "/" + name, r.status));
    std::string linked = header(r, "x-linked-etag");
    f.etag = normalize_etag(linked.empty() ? header(r, "etag") : linked);
    std::string size = header(r, "x-linked-size");
    if (size.empty() && !redirect) size = header(r, "content-length");
    if (redirect) f.url = location;
    if (!is_hex(f.etag)) throw HubError("the server gave no usable ETag for " + name);
    // Digits only: strtoull alone takes "-1" for the largest size and skips leading blanks.
    const bool digits = !size.empty() && std::all_of(size.begin(), size.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    errno = 0;
    char* end = nullptr;
    f.size = digits ? std::strtoull(size.c_str(), &end, 10) : 0;
    if (!digits || errno == ERANGE) throw HubError("the server gave no size for " + name);
    return std::nullopt;
}

namespace {

// One attempt at fetching a file's bytes into part, resuming from what is already there.
struct Transfer {
    std::FILE* out = nullptr;
    CURL* curl = nullptr;
    uint64_t offset = 0;
    bool checked = false;
    long refused_status = 0;
    int write_errno = 0;
    const RemoteFile* file = nullptr;
    const Progress* progress = nullptr;
};

size_t on_file_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->checked) {
        t->checked = true;
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400) {
            t->refused_status = status;
            return 0;
        }
        // A server that ignores the range sends everything again: start over.
        if (status == 200 && t->offset > 0) {
            if (ftruncate(fileno(t->out), 0) != 0) return 0;
            std::fseek(t->out, 0, SEEK_SET);
            t->offset = 0;
        }
    }
    const size_t written = std::fwrite(data, size, count, t->out);
    if (written != count) t->write_errno = errno;
    return written * size;
}

int on_file_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->progress && *t->progress && t->checked)
        (*t->progress)(t->file->name, t->offset + static_cast<uint64_t>(now), t->file->size);
    return 0;
}

// Returns an empty text on success, else the reason the attempt failed.
std::string fetch_once(const RemoteFile& f, const fs::path& part, const Progress& progress,
                       bool& permanent) {
    std::error_code ec;
    uint64_t have = fs::exists(part, ec) ? fs::file_size(part, ec) : 0;
    if (ec || have > f.size) {
        fs::remove(part, ec);
        have = 0;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(part.c_str(), "ab"),
                                                        std::fclose);
    if (!out) {
        permanent = true;
        return errno_message("cannot write", part);
    }
    if (have == f.size && f.size > 0) return "";
    auto headers = identity_headers();
    auto c = new_handle(f.url, headers.get());
    const long timeout = env_seconds("HF_HUB_DOWNLOAD_TIMEOUT", 10);
    Transfer t{out.get(), c.get(), have, false, 0, 0, &f, &progress};
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, timeout);
    // A transfer that stalls for the timeout is given up; a slow but moving one is not.
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, timeout);
    if (have > 0)
        curl_easy_setopt(c.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(have));
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_file_body);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, on_file_progress);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(c.get());
    bool flushed = std::fflush(out.get()) == 0;
    if (t.refused_status) {
        permanent = true;
        return http_failure("cannot fetch " + f.name, t.refused_status);
    }
    if (rc == CURLE_WRITE_ERROR || !flushed) {
        permanent = true;
        if (t.write_errno) errno = t.write_errno;
        return errno_message("cannot write", part);
    }
    if (rc != CURLE_OK) return "download of " + f.name + " failed: " + curl_easy_strerror(rc);
    return "";
}

// Fetches one blob unless an intact one is there. Holding the blob's lock throughout, so that of
// several processes fetching the same repository one downloads and the others find it done.
void fetch_blob(const RemoteFile& f, const fs::path& blobs, const fs::path& locks,
                const Progress& progress) {
    BlobLock lock(locks, f.etag);
    const fs::path blob = blobs / f.etag;
    std::error_code ec;
    if (fs::is_regular_file(blob, ec)) {
        if (fs::file_size(blob, ec) == f.size && blob_is_intact(blob, f.etag)) return;
        log_error_line("[hub] " + f.name + " in the models folder is damaged: fetching it again");
        fs::remove(blob, ec);
    }
    forget_verified(blob);
    const fs::path part = blobs / (f.etag + ".incomplete");
    std::string failure;
    for (int attempt = 0; attempt < DOWNLOAD_ATTEMPTS; ++attempt) {
        bool permanent = false;
        failure = fetch_once(f, part, progress, permanent);
        if (failure.empty() || permanent) break;
    }
    // A failed transfer keeps its part file, so the next run resumes it; it is never linked.
    if (!failure.empty()) throw HubError(failure);
    const uint64_t got = fs::file_size(part, ec);
    if (ec || got != f.size) {
        fs::remove(part, ec);
        throw HubError("download of " + f.name + " is damaged: expected " + std::to_string(f.size) +
                       " bytes, got " + std::to_string(got));
    }
    // Large files are named by their SHA-256, small ones by their git blob hash: check the
    // content against it.
    if (!content_matches_etag(part, f.etag)) {
        fs::remove(part, ec);
        throw HubError("download of " + f.name + " is damaged: " +
                       (f.etag.size() == 64 ? "its SHA-256" : "its hash") + " does not match");
    }
    // Facts taken before the rename name the same file: a rename keeps its inode and mtime.
    const std::string facts = file_facts(part);
    fs::rename(part, blob, ec);
    if (ec) throw HubError("cannot store " + f.name + ": " + ec.message());
    record_verified(blob, facts, f.etag);
}

// Made under a name of its own and renamed into place, so that another process linking the same
// snapshot at the same moment never sees the entry missing nor fails on it.
void link_into_snapshot(const fs::path& snapshot, const RemoteFile& f) {
    const fs::path entry = snapshot / f.name;
    const fs::path fresh =
        snapshot / ("." + f.name + ".tmp-" + std::to_string(::getpid()) + "-" + new_hex_id());
    std::error_code ec;
    fs::create_symlink(fs::path("..") / ".." / "blobs" / f.etag, fresh, ec);
    if (!ec) fs::rename(fresh, entry, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(fresh, ignored);
        throw HubError("cannot link " + f.name + " into the models folder: " + ec.message());
    }
}

// The snapshot entries whose blob is missing or whose content does not match the hash it is
// named by. Entries that do not point at a blob of the cache cannot be checked and pass.
std::vector<std::string> damaged_snapshot_files(const fs::path& snapshot) {
    std::vector<std::string> damaged;
    std::error_code ec;
    for (fs::directory_iterator it(snapshot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_model_file(name)) continue;
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(it->path(), link_ec);
        if (link_ec || target.parent_path() != fs::path("..") / ".." / "blobs") continue;
        const fs::path blob = snapshot.parent_path().parent_path() / "blobs" / target.filename();
        bool intact = false;
        try {
            intact = blob_is_intact(blob, target.filename().string());
        } catch (const HubError&) {
        }
        if (!intact) damaged.push_back(name);
    }
    std::sort(damaged.begin(), damaged.end());
    return damaged;
}

}  // namespace

std::string endpoint() {
    const char* v = std::getenv("HF_ENDPOINT");
    std::string e = v && *v ? v : DEFAULT_ENDPOINT;
    while (!e.empty() && e.back() == '/') e.pop_back();
    return e;
}

bool offline() {
    const char* v = std::getenv("HF_HUB_OFFLINE");
    if (!v) return false;
    const std::string s = lower(v);
    return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::string repo_folder_name(const std::string& repo_id) {
    std::string out = "models--";
    for (char c : repo_id) {
        if (c == '/')
            out += "--";
        else
            out += c;
    }
    return out;
}

bool is_model_file(const std::string& filename) {
    // Only plain names at the top of the repository: a name from the server becomes a path.
    if (filename.empty() || filename.find('/') != std::string::npos || filename[0] == '.')
        return false;
    for (const char* pattern :
         {"config.json", "preprocessor_config.json", "model.bin", "tokenizer.json", "vocabulary.*"})
        if (fnmatch(pattern, filename.c_str(), 0) == 0) return true;
    return false;
}

fs::path find_cached_snapshot(const fs::path& cache_dir, const std::string& repo_id) {
    const fs::path repo = cache_dir / repo_folder_name(repo_id);
    std::error_code ec;
    std::string commit;
    try {
        commit = read_whole_file(repo / "refs" / REVISION);
    } catch (const std::exception&) {
    }
    while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back())))
        commit.pop_back();
    if (is_hex(commit) && fs::is_regular_file(repo / "snapshots" / commit / WEIGHTS_FILE, ec))
        return repo / "snapshots" / commit;
    for (fs::directory_iterator it(repo / "snapshots", ec), end; !ec && it != end; it.increment(ec))
        if (fs::is_regular_file(it->path() / WEIGHTS_FILE, ec)) return it->path();
    return {};
}

fs::path download_model_files(const std::string& repo_id, const fs::path& cache_dir,
                              const Progress& progress) {
    if (fs::path cached = find_cached_snapshot(cache_dir, repo_id); !cached.empty()) {
        const std::vector<std::string> damaged = damaged_snapshot_files(cached);
        if (damaged.empty()) return cached;
        std::string names;
        for (const auto& d : damaged) names += (names.empty() ? "" : ", ") + d;
        // A damaged copy is fetched again below, never handed to the engine.
        if (offline())
            throw HubError("the copy of " + repo_id + " in the models folder is damaged (" + names +
                           ") and downloads are switched off (HF_HUB_OFFLINE)");
        log_error_line("[hub] the copy of " + repo_id + " in the models folder is damaged (" +
                       names + "): fetching it again");
    } else if (offline()) {
        throw HubError(
            repo_id +
            " is not in the models folder and downloads are switched off (HF_HUB_OFFLINE)");
    }

    RepoListing listing = list_repo(repo_id);
    std::vector<RemoteFile> files;
    for (const auto& name : listing.files)
        files.push_back(describe_file(repo_id, listing.commit, name));

    const fs::path repo = cache_dir / repo_folder_name(repo_id);
    std::error_code ec;
    for (const char* sub : {"blobs", "refs", "snapshots"}) {
        fs::create_directories(repo / sub, ec);
        if (ec) throw HubError("cannot create " + (repo / sub).string() + ": " + ec.message());
    }
    const fs::path locks = cache_dir / ".locks" / repo_folder_name(repo_id);
    for (const auto& f : files) fetch_blob(f, repo / "blobs", locks, progress);

    const fs::path snapshot = repo / "snapshots" / listing.commit;
    fs::create_directories(snapshot, ec);
    if (ec) throw HubError("cannot create " + snapshot.string() + ": " + ec.message());
    for (const auto& f : files) link_into_snapshot(snapshot, f);  // model.bin comes last
    try {
        atomic_write_file(repo / "refs" / REVISION, listing.commit);
    } catch (const std::exception& e) {
        throw HubError(e.what());
    }
    return snapshot;
}

void remove_cached_copy(const std::string& repo_id, const fs::path& cache_dir) {
    if (offline())
        throw HubError("the copy of " + repo_id +
                       " is kept: downloads are switched off (HF_HUB_OFFLINE)");
    const fs::path repo = cache_dir / repo_folder_name(repo_id);
    std::error_code ec;
    fs::remove_all(repo, ec);
    if (ec) throw HubError("cannot remove " + repo.string() + ": " + ec.message());
}

std::string file_sha256(const fs::path& path) {
    return file_digest(path, EVP_sha256(), "");
}

}  // namespace quillora::hub
