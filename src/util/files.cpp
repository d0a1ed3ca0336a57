#include "util/files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/ids.h"

namespace quillora {

std::string errno_message(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

namespace {

// A name beside path that no other writer uses: the process id and a random part, created with
// O_EXCL so that another writer's half-written temporary is never opened, let alone truncated.
int create_unique_temporary(const std::filesystem::path& path, std::filesystem::path& tmp,
                            unsigned mode) {
    for (int attempt = 0;; ++attempt) {
        tmp = path;
        tmp += ".tmp-" + std::to_string(::getpid()) + "-" + new_hex_id();
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST || attempt == 8) return fd;
    }
}

void write_all(int fd, std::string_view content, const std::filesystem::path& tmp) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(errno_message("cannot write", tmp));
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// After a rename the new directory entry is durable only once the folder itself is synced.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(errno_message("cannot open folder", folder));
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the rename itself has happened.
    if (rc != 0 && saved != EINVAL && saved != EROFS) {
        errno = saved;
        throw std::runtime_error(errno_message("cannot sync folder", folder));
    }
}

}  // namespace

void atomic_write_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    std::filesystem::path tmp;
    int fd = create_unique_temporary(path, tmp, mode);
    if (fd < 0) throw std::runtime_error(errno_message("cannot create", tmp));
    try {
        write_all(fd, content, tmp);
        // The data must be on disk before the rename makes it the file: otherwise a power loss
        // can leave the new name pointing at an empty or partial file.
        if (::fsync(fd) != 0) throw std::runtime_error(errno_message("cannot sync", tmp));
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        std::string msg = errno_message("cannot close", tmp);
        ::unlink(tmp.c_str());
        throw std::runtime_error(msg);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string msg = errno_message("cannot rename over", path);
        ::unlink(tmp.c_str());
        throw std::runtime_error(msg);
    }
    std::filesystem::path folder = path.parent_path();
    sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

namespace {

// The writer's process id of one of our temporaries' names, or 0 for any other name.
pid_t temporary_writer(const std::string& name) {
    const size_t mark = name.rfind(".tmp-");
    if (mark == std::string::npos || mark == 0) return 0;
    const std::string rest = name.substr(mark + 5);
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size()) return 0;
    const std::string pid = rest.substr(0, dash), random = rest.substr(dash + 1);
    if (pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return 0;
    if (random.find_first_not_of("0123456789abcdef") != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(pid));
}

bool process_running(pid_t pid) {
    // EPERM: it runs, as another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

int remove_stale_temporaries(const std::filesystem::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const pid_t writer = temporary_writer(entry.path().filename().string());
        if (writer <= 0 || process_running(writer)) continue;
        std::error_code file_ec;
        if (!entry.is_regular_file(file_ec)) continue;
        if (std::filesystem::remove(entry.path(), file_ec)) ++removed;
    }
    return removed;
}

bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec || !absolute.has_filename()) return false;
    std::filesystem::path name = absolute.filename();
    if (name == "." || name == "..") return false;
    std::filesystem::path parent = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
    if (ec) return false;
    std::filesystem::path root = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return false;
    auto r = root.begin();
    auto p = parent.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // the empty element after a trailing separator
        if (p == parent.end() || *p != *r) return false;
    }
    return true;
}

std::string read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(errno_message("cannot open", path));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string msg = errno_message("cannot read", path);
            ::close(fd);
            throw std::runtime_error(msg);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace quillora
