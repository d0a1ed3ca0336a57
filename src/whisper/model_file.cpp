/*
 * Reads and writes the CTranslate2 model.bin layout. The layout is a binary version, then from
 * version 2 a spec name and revision, then a counted list of named variables (rank, shape, type,
 * byte count, raw bytes), then from version 3 a list of aliases. One template parser runs over
 * either a stream reader that copies each variable's bytes, or a read-only mapping whose variables
 * point into the file and whose lifetime the returned ModelFile shares. Variables convert their
 * stored type to float32 on demand, and release frees a variable's memory once it has been
 * converted. write_model_file emits the version 6 layout the parser reads back.
 */
#include "whisper/model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "whisper/kernels.h"
#include "whisper/transcriber.h"

namespace quillora::whisper {

namespace {

// This is the highest binary version the parser accepts, and version 0 is refused as well.
constexpr std::uint32_t kMaxBinaryVersion = 6;
// This is the largest accepted rank, so a damaged rank byte cannot send the parser through a long
// run of bogus dimensions.
constexpr int kMaxRank = 8;

// Bounds-checked little-endian reads from an open file of known size.
class Reader {
  public:
    // The file size is measured once up front and every read is checked against it. A truncated
    // file therefore gives an error naming the field and byte offset rather than a short read.
    Reader(const std::string& path) : path_(path), in_(path, std::ios::binary) {
        if (!in_) throw Error("cannot open model file " + path);
        in_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(in_.tellg());
        in_.seekg(0);
    }
    std::uint64_t remaining() const { return size_ - pos_; }
    void read(void* out, std::uint64_t n, const char* what) {
        if (n > remaining())
            throw Error("model file " + path_ + " is truncated (reading " + what + " at byte " +
                        std::to_string(pos_) + ")");
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        if (!in_) throw Error("cannot read model file " + path_);
        pos_ += n;
    }
    template <typename T>
    T value(const char* what) {
        T v{};
        read(&v, sizeof(T), what);
        // Values are copied as raw bytes, so the host byte order must match the file's
        // little-endian layout, and the assert stops a big-endian build.
        static_assert(std::endian::native == std::endian::little, "model.bin is little endian");
        return v;
    }
    std::string string(const char* what) {
        const auto len = value<std::uint16_t>(what);
        // The stored length includes the terminating NUL, so 0 means damage; refusing it also
        // keeps pop_back below from running on an empty string.
        if (len == 0) throw Error("model file " + path_ + " holds an empty " + what);
        std::string s(len, '\0');
        read(s.data(), len, what);
        s.pop_back();  // the stored length counts the terminating NUL
        return s;
    }
    const std::string& path() const { return path_; }
    // The stream reader copies each variable into its own bytes vector, so the result does not
    // depend on the file afterwards.
    void take(Variable& var, std::uint64_t n) {
        var.bytes.resize(n);
        read(var.bytes.data(), n, "variable data");
    }

  private:
    std::string path_;
    std::ifstream in_;
    std::uint64_t size_ = 0, pos_ = 0;
};

// The same reads over a read-only mapping of the whole file; variables point into it.
class MappedReader {
  public:
    // Maps the whole file once, and the parser then walks the mapping with the same bounds checks
    // as Reader.
    explicit MappedReader(const std::string& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Error("cannot open model file " + path + ": " + std::strerror(errno));
        struct stat st {};
        // A zero-length file is refused here, since mmap cannot map zero bytes.
        if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
            ::close(fd);
            throw Error("model file " + path + " is empty or unreadable");
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
        // The descriptor is closed right after mapping, and the mapping stays valid without it.
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED)
            throw Error("cannot map model file " + path + ": " + std::strerror(errno));
        // Read once from start to end while converting: ask for read-ahead.
        ::madvise(p, size_, MADV_SEQUENTIAL);
        base_ = static_cast<const std::uint8_t*>(p);
        const std::uint64_t size = size_;
        // The file is unmapped when the last copy of this shared_ptr goes away. map_model_file
        // passes it to the ModelFile, so variables pointing into it stay valid while that
        // ModelFile lives. If parsing throws, this copy is the only one and the file is unmapped
        // at once.
        mapping_ = std::shared_ptr<const void>(
            p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
    }
    std::uint64_t remaining() const { return size_ - pos_; }
    void read(void* out, std::uint64_t n, const char* what) {
        check(n, what);
        std::memcpy(out, base_ + pos_, n);
        pos_ += n;
    }
    template <typename T>
    T value(const char* what) {
        T v{};
        read(&v, sizeof(T), what);
        return v;
    }
    std::string string(const char* what) {
        const auto len = value<std::uint16_t>(what);
        if (len == 0) throw Error("model file " + path_ + " holds an empty " + what);
        std::string s(len, '\0');
        read(s.data(), len, what);
        s.pop_back();
        return s;
    }
    // Nothing is copied: the variable records where its bytes start in the mapping and how many
    // there are.
    void take(Variable& var, std::uint64_t n) {
        check(n, "variable data");
        var.mapped = base_ + pos_;
        var.mapped_size = n;
        pos_ += n;
    }
    const std::shared_ptr<const void>& mapping() const { return mapping_; }

  private:
    void check(std::uint64_t n, const char* what) const {
        if (n > remaining())
            throw Error("model file " + path_ + " is truncated (reading " + what + " at byte " +
                        std::to_string(pos_) + ")");
    }
    std::string path_;
    const std::uint8_t* base_ = nullptr;
    std::uint64_t size_ = 0, pos_ = 0;
    std::shared_ptr<const void> mapping_;
};

// Files before version 4 store an item size instead of a type id, so the type is inferred from it;
// a 2-byte item is read as int16, never as a half float.
DType dtype_from_item_size(std::uint8_t size, const std::string& path) {
    switch (size) {
        case 4:
            return DType::float32;
        case 2:
            return DType::int16;
        case 1:
            return DType::int8;
    }
    throw Error("model file " + path + " has an unknown item size " + std::to_string(size));
}

}  // namespace

// Gives the bytes per element for each type, and 0 for a value outside the enum.
std::size_t dtype_size(DType type) {
    switch (type) {
        case DType::float32:
            return 4;
        case DType::int8:
            return 1;
        case DType::int16:
            return 2;
        case DType::int32:
            return 4;
        case DType::float16:
            return 2;
        case DType::bfloat16:
            return 2;
    }
    return 0;
}

const char* dtype_name(DType type) {
    switch (type) {
        case DType::float32:
            return "float32";
        case DType::int8:
            return "int8";
        case DType::int16:
            return "int16";
        case DType::int32:
            return "int32";
        case DType::float16:
            return "float16";
        case DType::bfloat16:
            return "bfloat16";
    }
    return "?";
}

// Decodes an IEEE half by rebuilding float32 bits: the exponent bias moves from 15 to 127 and the
// 10 mantissa bits shift up by 13. For example, 0x3C00 has exponent 15, giving (15 + 112) << 23,
// which is 1.0f.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = (h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1f;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // A subnormal's value is mant * 2^-24. The loop shifts until the implicit bit (0x400)
            // appears, lowering the exponent each time; for 0x0001, ten shifts leave exponent 103,
            // i.e. 2^-24.
            exp = 127 - 15 + 1;
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ffu;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        // Exponent 31 means infinity (mantissa 0) or NaN, and the mantissa is carried over so NaN
        // stays NaN.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    return std::bit_cast<float>(bits);
}

// Rounds a float32 to the nearest half, with ties to even; e.g. 1.0f has exponent 127 - 127 + 15 =
// 15 and an empty mantissa, giving 0x3C00.
std::uint16_t float_to_half(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xff) - 127 + 15;
    std::uint32_t mant = x & 0x7fffffu;
    // Infinity stays infinity, and any NaN becomes a quiet NaN with its payload dropped.
    if (((x >> 23) & 0xff) == 0xff)
        return static_cast<std::uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0));
    // A value too large for a half becomes signed infinity.
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    // For half subnormals, values below 2^-25 (exp < -10) flush to signed zero. Otherwise the
    // implicit bit is restored and the mantissa shifted right by 14 - exp; for 2^-24, exp is -9,
    // the shift is 23 and the result is 0x0001.
    if (exp <= 0) {
        if (exp < -10) return static_cast<std::uint16_t>(sign);
        mant |= 0x800000u;
        const int shift = 14 - exp;
        std::uint32_t half = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1), mid = 1u << (shift - 1);
        // The bits shifted out decide the rounding: to nearest, with ties to even.
        if (rem > mid || (rem == mid && (half & 1))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    // In the normal case the top 10 mantissa bits are kept and the 13 dropped bits decide
    // rounding, with 0x1000 as the halfway point. A carry out of 0x3ff raises the exponent, and
    // from exponent 30 it gives infinity.
    std::uint32_t half = (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
    const std::uint32_t rem = mant & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (half & 1))) ++half;  // may carry into the exponent
    return static_cast<std::uint16_t>(sign | half);
}

// Returns the product of the dims, so a variable with no dims counts as one element.
std::int64_t Variable::elements() const {
    std::int64_t n = 1;
    for (auto d : dims) n *= d;
    return n;
}

// The element count comes from the byte size divided by the item size, not from the shape.
std::vector<float> Variable::to_float() const {
    std::vector<float> out(size() / dtype_size(dtype));
    to_float(out.data());
    return out;
}

void Variable::to_float(float* out) const {
    const std::size_t n = size() / dtype_size(dtype);
    const std::uint8_t* p = data();
    if (dtype == DType::float16) {  // the published models' type: the vectorised path
        convert_half(reinterpret_cast<const std::uint16_t*>(p), out, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        switch (dtype) {
            case DType::float32: {
                float v;
                std::memcpy(&v, p + 4 * i, 4);
                out[i] = v;
                break;
            }
            case DType::float16: {
                std::uint16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                out[i] = half_to_float(v);
                break;
            }
            case DType::bfloat16: {
                std::uint16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                // A bfloat16 is the top half of a float32, so shifting it up 16 bits gives its
                // value exactly.
                out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(v) << 16);
                break;
            }
            // Integer types convert their raw stored values, and no scale is applied here.
            case DType::int8:
                out[i] = static_cast<float>(static_cast<std::int8_t>(p[i]));
                break;
            case DType::int16: {
                std::int16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                out[i] = v;
                break;
            }
            case DType::int32: {
                std::int32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                out[i] = static_cast<float>(v);
                break;
            }
        }
    }
}

// Runs the float conversion on a copy of the first element only, and a variable smaller than one
// element throws.
double Variable::scalar() const {
    if (size() < dtype_size(dtype)) throw Error("empty variable has no value");
    Variable one{dtype, {}, std::vector<std::uint8_t>(data(), data() + dtype_size(dtype))};
    return one.to_float()[0];
}

// An exact variable name wins over an alias of the same name. Otherwise the alias's target is
// looked up, and nullptr means neither exists.
const Variable* ModelFile::find(const std::string& name) const {
    auto it = variables.find(name);
    if (it != variables.end()) return &it->second;
    auto alias = aliases.find(name);
    if (alias == aliases.end()) return nullptr;
    it = variables.find(alias->second);
    return it == variables.end() ? nullptr : &it->second;
}

void ModelFile::release(const std::string& name) {
    auto it = variables.find(name);
    if (it == variables.end()) return;
    Variable& v = it->second;
    // Swapping with an empty vector frees the capacity, which clear() would keep.
    std::vector<std::uint8_t>().swap(v.bytes);
    if (v.mapped && v.mapped_size > 0) {
        // Drop the whole pages of a converted variable from this process (the file's pages stay
        // in the page cache): a mapped model.bin then never adds up to its full size here.
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        // Only pages wholly inside the variable are dropped, because the start rounds up and the
        // end rounds down, so neighbours sharing an edge page keep theirs. For example, with
        // 4096-byte pages, 10000 bytes at address 5000 give the range 8192..12288, one page.
        const auto from = (reinterpret_cast<std::uintptr_t>(v.mapped) + page - 1) / page * page;
        const auto to = (reinterpret_cast<std::uintptr_t>(v.mapped) + v.mapped_size) / page * page;
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
}

namespace {

// Both readers use this parser, and In supplies value, string, remaining and take. Fields are read
// in file order, and any failed check throws Error naming the path.
template <typename In>
ModelFile parse_model_file(In& in, const std::string& path) {
    ModelFile file;
    file.binary_version = in.template value<std::uint32_t>("the binary version");
    if (file.binary_version == 0 || file.binary_version > kMaxBinaryVersion)
        throw Error("model file " + path + " has binary version " +
                    std::to_string(file.binary_version) + "; versions 1 to 6 are supported");
    // Version 1 files carry no spec name or revision, so those fields keep ModelFile's defaults.
    if (file.binary_version >= 2) {
        file.spec_name = in.string("the spec name");
        file.spec_revision = in.template value<std::uint32_t>("the spec revision");
    }
    const auto count = in.template value<std::uint32_t>("the variable count");
    for (std::uint32_t v = 0; v < count; ++v) {
        std::string name = in.string("a variable name");
        Variable var;
        const auto rank = in.template value<std::uint8_t>("a variable rank");
        if (rank > kMaxRank)
            throw Error("model file " + path + ": variable " + name + " has rank " +
                        std::to_string(rank));
        std::uint64_t elements = 1;
        for (int i = 0; i < rank; ++i) {
            const auto d = in.template value<std::uint32_t>("a variable shape");
            var.dims.push_back(d);
            // No element is smaller than a byte, so a shape larger than the rest of the file
            // is damage; checked before multiplying so the product cannot overflow.
            if (d != 0 && elements > in.remaining() / d)
                throw Error("model file " + path + " is truncated or damaged (variable " + name +
                            " is larger than the file)");
            elements *= d;
        }
        std::uint64_t num_bytes;
        // From version 4 a type id and a byte count are stored. Earlier versions store an item
        // size and an element count, which are multiplied here into bytes.
        if (file.binary_version >= 4) {
            const auto id = in.template value<std::uint8_t>("a variable type");
            if (id > 5)
                throw Error("model file " + path + ": variable " + name + " has unknown type " +
                            std::to_string(id));
            // The stored id is used directly as the DType value, so ids 0..5 map by the enum's
            // order.
            var.dtype = static_cast<DType>(id);
            num_bytes = in.template value<std::uint32_t>("a variable size");
        } else {
            var.dtype = dtype_from_item_size(in.template value<std::uint8_t>("an item size"), path);
            num_bytes =
                static_cast<std::uint64_t>(in.template value<std::uint32_t>("a variable size")) *
                dtype_size(var.dtype);
        }
        // The byte count must match the shape exactly; e.g. shape [4, 3] in float32 needs 48
        // bytes.
        if (num_bytes != elements * dtype_size(var.dtype))
            throw Error("model file " + path + ": variable " + name + " holds " +
                        std::to_string(num_bytes) + " bytes, its shape needs " +
                        std::to_string(elements * dtype_size(var.dtype)));
        // This is checked against the file's end again because the shape check above bounded the
        // element count, not the bytes.
        if (num_bytes > in.remaining())
            throw Error("model file " + path + " is truncated (variable " + name + ")");
        // The reader decides here whether the bytes are copied or pointed at.
        in.take(var, num_bytes);
        // A repeated name replaces the earlier variable.
        file.variables[name] = std::move(var);
    }
    if (file.binary_version >= 3) {
        const auto aliases = in.template value<std::uint32_t>("the alias count");
        for (std::uint32_t a = 0; a < aliases; ++a) {
            std::string alias = in.string("an alias name");
            std::string target = in.string("an alias target");
            // An alias is accepted only if its target was read as a variable, so find resolves any
            // alias in one lookup.
            if (!file.variables.count(target))
                throw Error("model file " + path + ": alias " + alias +
                            " points to a missing variable " + target);
            file.aliases[alias] = target;
        }
    }
    return file;
}

}  // namespace

// Copies every variable into memory, so the file is no longer needed once this returns.
ModelFile read_model_file(const std::string& path) {
    Reader in(path);
    return parse_model_file(in, path);
}

ModelFile map_model_file(const std::string& path) {
    MappedReader in(path);
    ModelFile file = parse_model_file(in, path);
    // The mapping is kept alive with the returned file, since its variables point into it.
    file.mapping = in.mapping();
    return file;
}

namespace {

template <typename T>
void put(std::ofstream& out, T v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof(T));
}

void put_string(std::ofstream& out, const std::string& s) {
    // The stored length counts the NUL written after the text, which matches what the readers
    // strip off.
    put<std::uint16_t>(out, static_cast<std::uint16_t>(s.size() + 1));
    out.write(s.c_str(), static_cast<std::streamsize>(s.size() + 1));
}

}  // namespace

// Always writes version 6 with the spec fields and the alias list, taking each variable's bytes
// from its bytes vector, in the order parse_model_file reads them.
void write_model_file(const std::string& path, const ModelFile& file) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("cannot write " + path);
    put<std::uint32_t>(out, 6);
    put_string(out, file.spec_name);
    put<std::uint32_t>(out, file.spec_revision);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(file.variables.size()));
    for (const auto& [name, var] : file.variables) {
        put_string(out, name);
        put<std::uint8_t>(out, static_cast<std::uint8_t>(var.dims.size()));
        for (auto d : var.dims) put<std::uint32_t>(out, static_cast<std::uint32_t>(d));
        // The enum value is stored as the type id, the inverse of the parser's cast.
        put<std::uint8_t>(out, static_cast<std::uint8_t>(var.dtype));
        put<std::uint32_t>(out, static_cast<std::uint32_t>(var.bytes.size()));
        out.write(reinterpret_cast<const char*>(var.bytes.data()),
                  static_cast<std::streamsize>(var.bytes.size()));
    }
    put<std::uint32_t>(out, static_cast<std::uint32_t>(file.aliases.size()));
    for (const auto& [alias, target] : file.aliases) {
        put_string(out, alias);
        put_string(out, target);
    }
    // Closing flushes the buffer, so a failed final write shows only in the state checked after
    // close.
    out.close();
    if (!out) throw Error("cannot write " + path);
}

}  // namespace quillora::whisper
