/*
 * Writes and reads a cache file of prepared tensors: a checksummed header, then tensor data
 * aligned to 64 bytes starting on a page boundary, mapped read-only when loaded. model_identity
 * and prepared_path derive the key and the file name from model.bin and its folder. write_prepared
 * builds the header, writes everything to a temporary file, syncs it and renames it into place.
 * PreparedFile::open checks the magic, version, checksum, size, key strings, shape and tensor
 * bounds before mapping, and find then hands out pointers into the mapping. A mismatch throws
 * PreparedUnusable, while a failed write throws Error; PreparedBuildLock lets one builder at a
 * time hold a sibling .lock file.
 */
#include "whisper/prepared_weights.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace quillora::whisper {

namespace fs = std::filesystem;

namespace {

// File layout, little endian:
//   "QLWEIGHT" | u32 layout version | u32 header bytes | u64 file bytes | u64 header checksum
//   | strings compute type, identity, packing | ModelShape (10 x i32) | u32 tensor count
//   | per tensor: string name, u64 offset, u64 bytes
// then the tensors, each at a multiple of 64 bytes, the first on a page boundary.
// A string is u32 length + bytes. The checksum is FNV-1a over the header with its own field 0.
constexpr char kMagic[8] = {'Q', 'L', 'W', 'E', 'I', 'G', 'H', 'T'};
// 8 magic + 4 version + 4 header bytes + 8 file bytes + 8 checksum = 32.
constexpr std::size_t kFixedBytes = 8 + 4 + 4 + 8 + 8;
// 8 + 4 + 4 + 8: the checksum follows the file-bytes field.
constexpr std::size_t kChecksumAt = 24;
// Caps the header at 64 MiB, so a damaged size field cannot demand a huge allocation.
constexpr std::uint32_t kMaxHeaderBytes = 64u << 20;
constexpr std::uint64_t kAlign = 64, kPage = 4096;

// Passing h lets hashes chain; each byte is XORed in and then multiplied.
std::uint64_t fnv1a(const void* data, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Sixteen hex digits plus the terminator need 17 chars.
std::string hex(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

class HeaderWriter {
  public:
    template <typename T>
    void put(T v) {
        // Appends v's bytes in host byte order.
        out_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void put_string(const std::string& s) {
        put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
        out_ += s;
    }
    std::string& bytes() { return out_; }

  private:
    std::string out_;
};

class HeaderReader {
  public:
    // Keeps only a reference, so bytes must outlive the reader.
    HeaderReader(const std::string& bytes, std::size_t pos) : in_(bytes), pos_(pos) {}
    template <typename T>
    T get() {
        need(sizeof(T));
        T v;
        std::memcpy(&v, in_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    std::string get_string() {
        const auto n = get<std::uint32_t>();
        need(n);
        std::string s = in_.substr(pos_, n);
        pos_ += n;
        return s;
    }

  private:
    void need(std::size_t n) const {
        // Compared as n > size - pos rather than pos + n > size; pos never passes size, so nothing
        // overflows.
        if (n > in_.size() - pos_) throw PreparedUnusable("its header is damaged (too short)");
    }
    const std::string& in_;
    std::size_t pos_;
};

void put_shape(HeaderWriter& w, const ModelShape& s) {
    // The field order must match get_shape exactly.
    for (std::int32_t v : {s.d, s.n_mels, s.n_audio, s.n_text, s.vocab, s.ffn, s.enc_heads,
                           s.dec_heads, s.enc_layers, s.dec_layers})
        w.put(v);
}

ModelShape get_shape(HeaderReader& r) {
    ModelShape s;
    for (std::int32_t* v : {&s.d, &s.n_mels, &s.n_audio, &s.n_text, &s.vocab, &s.ffn, &s.enc_heads,
                            &s.dec_heads, &s.enc_layers, &s.dec_layers})
        *v = r.get<std::int32_t>();
    return s;
}

// Sizes a network can be built with: each positive and small enough that no product of two
// overflows, the heads dividing the width. Tensor sizes are checked against these when bound.
bool plausible(const ModelShape& s) {
    constexpr std::int32_t kMaxSize = 1 << 20, kMaxLayers = 1024;
    for (std::int32_t v :
         {s.d, s.n_mels, s.n_audio, s.n_text, s.vocab, s.ffn, s.enc_heads, s.dec_heads})
        if (v <= 0 || v > kMaxSize) return false;
    // The width and the feed-forward size are also matmul depths, bounded by the int8 kernel.
    if (s.d > Int8Matmul::kMaxDepth || s.ffn > Int8Matmul::kMaxDepth) return false;
    if (s.enc_layers <= 0 || s.enc_layers > kMaxLayers || s.dec_layers <= 0 ||
        s.dec_layers > kMaxLayers)
        return false;
    // The divisions are safe because both head counts were checked positive above.
    return s.d % s.enc_heads == 0 && s.d % s.dec_heads == 0;
}

// pread may return fewer bytes than asked for, so it loops; EINTR is retried, and end of file (0)
// or an error returns false.
bool read_exactly(int fd, void* out, std::size_t n, off_t at) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        at += got;
    }
    return true;
}

void write_exactly(int fd, const void* data, std::size_t n, off_t at, const std::string& path) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        // At most 1 GiB per call; short writes continue from where the last one stopped.
        const ssize_t put = ::pwrite(fd, p, std::min<std::size_t>(n, 1u << 30), at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw Error(system_error("cannot write " + path));
        p += put;
        n -= static_cast<std::size_t>(put);
        at += put;
    }
}

bool is_hex_name(const std::string& s) {
    // At least 40 lower-case hex characters; an upper-case digit rejects the name.
    return s.size() >= 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Lower-case letters, digits, '-', '_' and '.' of a folder name, for a readable file name.
std::string readable(const std::string& name) {
    std::string out;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
            out += c;
    // Capped at 80 characters.
    return out.substr(0, 80);
}

}  // namespace

// One of two identities is returned. A symlink into a "blobs" folder with a hex file name gives
// the blob name and size without reading the file. Any other file gives its size, its modification
// time in nanoseconds and a hash of its first 64 KiB, so touching the file changes the identity.
std::string model_identity(const fs::path& model_bin) {
    struct stat st {};
    if (::stat(model_bin.c_str(), &st) != 0)
        throw Error(system_error("cannot read " + model_bin.string()));
    const std::string size = std::to_string(static_cast<long long>(st.st_size));
    std::error_code ec;
    // On error, ec makes is_symlink false and the file path below is taken.
    if (fs::is_symlink(model_bin, ec)) {
        // The Hub cache names each blob by its content hash, and snapshot entries link to it.
        const fs::path target = fs::read_symlink(model_bin, ec);
        if (!ec && target.parent_path().filename() == "blobs" &&
            is_hex_name(target.filename().string()))
            return "blob " + target.filename().string() + " size " + size;
    }
    const int fd = ::open(model_bin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(system_error("cannot read " + model_bin.string()));
    std::string head(64 * 1024, '\0');
    // One read; a file under 64 KiB yields fewer bytes, and head is cut to what was read.
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (got < 0) throw Error(system_error("cannot read " + model_bin.string()));
    head.resize(static_cast<std::size_t>(got));
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return "file size " + size + " mtime " + std::to_string(mtime_ns) + " head " +
           hex(fnv1a(head.data(), head.size()));
}

fs::path prepared_path(const fs::path& folder, const fs::path& model_dir,
                       const std::string& compute_type) {
    std::error_code ec;
    // Canonical form maps different spellings of one folder to the same file; if it fails, the
    // absolute path is used.
    fs::path dir = fs::weakly_canonical(fs::absolute(model_dir), ec);
    if (ec) dir = fs::absolute(model_dir);
    // A Hub snapshot is named by its revision: the repository's folder names it better.
    std::string name = dir.filename().string();
    // For …/models--a--b/snapshots/<rev> the name becomes models--a--b.
    if (dir.parent_path().filename() == "snapshots")
        name = dir.parent_path().parent_path().filename().string();
    const std::string where = dir.string();
    // The result is name-<12 hex of the full path>.<compute type>.weights; the path hash keeps two
    // folders with the same name apart.
    return folder / (readable(name) + "-" + hex(fnv1a(where.data(), where.size())).substr(0, 12) +
                     "." + readable(compute_type) + ".weights");
}

void write_prepared(const fs::path& path, const PreparedKey& key, const ModelShape& shape,
                    const std::vector<WeightPart>& tensors) {
    HeaderWriter w;
    w.bytes().append(kMagic, sizeof kMagic);
    w.put<std::uint32_t>(kPreparedLayoutVersion);
    // These placeholders are patched below, at offsets 12, 16 and 24, once the sizes are known.
    w.put<std::uint32_t>(0);  // header bytes, filled below
    w.put<std::uint64_t>(0);  // file bytes
    w.put<std::uint64_t>(0);  // checksum
    w.put_string(key.compute_type);
    w.put_string(key.identity);
    w.put_string(key.packing);
    put_shape(w, shape);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(tensors.size()));
    // Offsets depend on the header's size, which does not depend on them.
    std::size_t header = w.bytes().size();
    // Each entry is a 4-byte length, the name and 16 bytes of offset and size, as written by the
    // loop below.
    for (const auto& t : tensors) header += 4 + t.name.size() + 16;
    std::vector<std::uint64_t> offsets;
    // A 3000-byte header puts the first tensor at 4096; a 100-byte tensor there puts the next at
    // 4224.
    std::uint64_t at = (header + kPage - 1) / kPage * kPage;
    for (const auto& t : tensors) {
        offsets.push_back(at);
        at = (at + t.bytes + kAlign - 1) / kAlign * kAlign;
    }
    // Includes the padding after the last tensor.
    const std::uint64_t file_bytes = at;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        w.put_string(tensors[i].name);
        w.put<std::uint64_t>(offsets[i]);
        w.put<std::uint64_t>(tensors[i].bytes);
    }
    std::string& h = w.bytes();
    const auto header_bytes = static_cast<std::uint32_t>(h.size());
    std::memcpy(h.data() + 12, &header_bytes, 4);
    std::memcpy(h.data() + 16, &file_bytes, 8);
    // Hashed while the checksum field is still zero, as open zeroes it before recomputing.
    const std::uint64_t sum = fnv1a(h.data(), h.size());
    std::memcpy(h.data() + kChecksumAt, &sum, 8);

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The temporary file is in the same folder, so the rename stays on one file system and readers
    // see either the old file or the complete new one.
    std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw Error(system_error("cannot create a file in " + path.parent_path().string()));
    try {
        write_exactly(fd, h.data(), h.size(), 0, temp);
        for (std::size_t i = 0; i < tensors.size(); ++i)
            write_exactly(fd, tensors[i].data, tensors[i].bytes, static_cast<off_t>(offsets[i]),
                          temp);
        // Extends the file to file_bytes so that the trailing padding exists and open's size check
        // matches.
        if (::ftruncate(fd, static_cast<off_t>(file_bytes)) != 0)
            throw Error(system_error("cannot write " + temp));
        ::fchmod(fd, 0644);
        // The data reaches the disk before the rename can make it visible.
        if (::fsync(fd) != 0) throw Error(system_error("cannot write " + temp));
        // close can report errors from writes still pending.
        if (::close(fd) != 0) {
            ::unlink(temp.c_str());
            throw Error(system_error("cannot write " + temp));
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = system_error("cannot rename " + temp + " to " + path.string());
        ::unlink(temp.c_str());
        throw Error(why);
    }
    // The rename itself must survive a power cut too.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Checks run from cheapest to dearest, and each failure names its reason in PreparedUnusable.
PreparedFile PreparedFile::open(const fs::path& path, const PreparedKey& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw PreparedUnusable("there is none yet");
        throw PreparedUnusable(system_error("it cannot be opened"));
    }
    // Closes fd on every path; the mapping made below outlives the descriptor.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw PreparedUnusable(system_error("it cannot be read"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string fixed(kFixedBytes, '\0');
    // Too short for the fixed fields, or they cannot be read.
    if (size < kFixedBytes || !read_exactly(fd, fixed.data(), fixed.size(), 0))
        throw PreparedUnusable("it is truncated (" + std::to_string(size) + " bytes)");
    if (std::memcmp(fixed.data(), kMagic, sizeof kMagic) != 0)
        throw PreparedUnusable("it is not a prepared-weights file (its header is damaged)");
    HeaderReader fr(fixed, sizeof kMagic);
    const auto version = fr.get<std::uint32_t>();
    const auto header_bytes = fr.get<std::uint32_t>();
    const auto file_bytes = fr.get<std::uint64_t>();
    const auto checksum = fr.get<std::uint64_t>();
    if (version != kPreparedLayoutVersion)
        throw PreparedUnusable("it has layout version " + std::to_string(version) + ", not " +
                               std::to_string(kPreparedLayoutVersion));
    // Bounds the header size before allocating for it.
    if (header_bytes < kFixedBytes || header_bytes > kMaxHeaderBytes || header_bytes > size)
        throw PreparedUnusable("its header is damaged (size " + std::to_string(header_bytes) + ")");
    std::string header(header_bytes, '\0');
    if (!read_exactly(fd, header.data(), header.size(), 0))
        throw PreparedUnusable("it is truncated (" + std::to_string(size) + " bytes)");
    // Zeroes the checksum field, as it was when write_prepared hashed the header.
    std::memset(header.data() + kChecksumAt, 0, 8);
    if (fnv1a(header.data(), header.size()) != checksum)
        throw PreparedUnusable("its header is damaged (checksum mismatch)");
    // Compared only after the checksum has vouched for the field.
    if (file_bytes != size)
        throw PreparedUnusable("it is truncated or overlong (" + std::to_string(size) +
                               " bytes, its header says " + std::to_string(file_bytes) + ")");

    HeaderReader r(header, kFixedBytes);
    // A mismatch in any of the three key strings makes the file unusable for this model and build.
    const std::string compute = r.get_string(), identity = r.get_string(), packing = r.get_string();
    if (compute != key.compute_type)
        throw PreparedUnusable("it holds compute type " + compute + ", not " + key.compute_type);
    if (identity != key.identity)
        throw PreparedUnusable("it was made from another model.bin (" + identity + ", now " +
                               key.identity + ")");
    if (packing != key.packing)
        throw PreparedUnusable("it was made for another CPU or oneDNN build (" + packing + ")");
    PreparedFile file;
    file.shape_ = get_shape(r);
    if (!plausible(file.shape_)) throw PreparedUnusable("its header is damaged (model shape)");
    const auto count = r.get<std::uint32_t>();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name = r.get_string();
        const auto offset = r.get<std::uint64_t>();
        const auto bytes = r.get<std::uint64_t>();
        // Each offset must be aligned, past the header and inside the file; the size is checked as
        // bytes > size - offset so nothing overflows.
        if (offset % kAlign != 0 || offset < header_bytes || offset > size || bytes > size - offset)
            throw PreparedUnusable("its tensor " + name + " lies outside the file");
        file.entries_[std::move(name)] = {offset, bytes};
    }
    // The whole file is mapped read-only.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw PreparedUnusable(system_error("it cannot be mapped"));
    file.size_ = size;
    // The deleter unmaps once the last copy of mapping_ is gone.
    file.mapping_ = std::shared_ptr<const void>(
        p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
    return file;
}

WeightPart PreparedFile::find(const std::string& name) const {
    const auto it = entries_.find(name);
    // A name missing from the header makes the file unusable rather than an Error.
    if (it == entries_.end()) throw PreparedUnusable("it has no tensor " + name);
    return {name, static_cast<const char*>(mapping_.get()) + it->second.first,
            static_cast<std::size_t>(it->second.second)};
}

PreparedBuildLock::PreparedBuildLock(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const std::string lock = path.string() + ".lock";
    // The lock file sits next to the prepared file and is never removed.
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Without a lock file (a read-only folder) the build goes on unlocked; the rename keeps
    // every reader safe anyway.
    if (fd_ < 0) return;
    // Blocks until this process holds the exclusive lock, retrying after signals; any other error
    // ends the loop with no lock held.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

PreparedBuildLock::~PreparedBuildLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillora::whisper
