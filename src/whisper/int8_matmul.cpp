#include "whisper/int8_matmul.h"

#include "whisper/kernels.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <oneapi/dnnl/dnnl.h>
#include <oneapi/dnnl/dnnl.hpp>

namespace quillora::whisper {

// Where one call's results go: the int32 sums, or those sums dequantized,
// y = (sum + comp) * inv_a[row] / w_scale (+ bias), in the order of operations the plain
// dequantization uses, so both give the same floats.
struct Int8Matmul::Output {
    std::int32_t* c = nullptr;  // [row][ld], when not dequantizing
    float* y = nullptr;         // [row][ld], when dequantizing
    int ld = 0;
    const float* inv_a = nullptr;  // [row]
    const std::int32_t* comp = nullptr;
    const float* w_scale = nullptr;
    const float* bias = nullptr;  // or null
};

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

const dnnl::engine& cpu_engine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// Products of a decoding step's few rows with a small weight take tens of microseconds: waking
// a second thread costs about as much, so they run on the calling thread. The output layer and
// every many-row product keep every thread.
bool runs_serially(int m, int n, int k) {
    return m <= 16 && static_cast<long>(n) * k <= (4L << 20);
}

// Sets the calling thread's OpenMP thread count for a scope. oneDNN takes its thread count
// from it, both when a primitive is made and when it runs.
class ScopedThreads {
  public:
    explicit ScopedThreads(bool one) : saved_(omp_get_max_threads()), changed_(one) {
        if (changed_) omp_set_num_threads(1);
    }
    ~ScopedThreads() {
        if (changed_) omp_set_num_threads(saved_);
    }
    ScopedThreads(const ScopedThreads&) = delete;
    ScopedThreads& operator=(const ScopedThreads&) = delete;

  private:
    int saved_;
    bool changed_;
};

dnnl::matmul::primitive_desc make_desc(int m, int n, int k) {
    const dnnl::memory::desc src({m, k}, dt::u8, tag::ab);
    const dnnl::memory::desc weights({k, n}, dt::s8, tag::any);
    const dnnl::memory::desc dst({m, n}, dt::s32, tag::ab);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), cpu_engine());
}

// Few-row panels: output columns in groups of 64; a group holds, for every 4 consecutive k, the
// 4 weights of each of its 64 columns ([k / 4][64][4] bytes), the operand order of VNNI's
// unsigned-by-signed dot product. Columns past N and k past K are zero.
constexpr int kGroup = 64;
// Query rows one pass keeps in registers (4 accumulators each).
constexpr int kPanelRows = 6;

#if defined(__x86_64__)
#define QUILLORA_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))

// acc + the dot products of x's unsigned and w's signed byte quadruples. Written out because
// GCC 12 moved the intrinsic's accumulators through the stack on every step of the loop.
QUILLORA_VNNI __attribute__((always_inline)) inline __m512i dot_add(__m512i acc, __m512i x,
                                                                    __m512i w) {
    asm("vpdpbusd %[w], %[x], %[acc]" : [acc] "+v"(acc) : [x] "v"(x), [w] "v"(w));
    return acc;
}

// Stores block b (16 columns) of one row's sums, dequantized when the call asks for it.
QUILLORA_VNNI __attribute__((always_inline)) inline void finish(__m512i sum, int b, int row,
                                                                int col0, int cols,
                                                                const Int8Matmul::Output& out) {
    const int width = std::clamp(cols - b * 16, 0, 16);
    if (width == 0) return;
    const auto mask = static_cast<__mmask16>((1u << width) - 1);
    const int col = col0 + b * 16;
    const std::size_t at = static_cast<std::size_t>(row) * out.ld + col;
    if (!out.y) {
        _mm512_mask_storeu_epi32(out.c + at, mask, sum);
        return;
    }
    const __m512i comp = _mm512_maskz_loadu_epi32(mask, out.comp + col);
    const __m512 w_scale = _mm512_mask_loadu_ps(_mm512_set1_ps(1.0f), mask, out.w_scale + col);
    // (the masked conversion only avoids a false "uninitialized" warning of GCC 12)
    __m512 v = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_add_epi32(sum, comp));
    v = _mm512_div_ps(_mm512_mul_ps(v, _mm512_set1_ps(out.inv_a[row])), w_scale);
    if (out.bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, out.bias + col));
    _mm512_mask_storeu_ps(out.y + at, mask, v);
}

// Rows r0 .. r0 + Rows of the product against one group (its first column col0, `cols` of its
// columns real).
template <int Rows>
QUILLORA_VNNI void group_product(const std::uint8_t* a, int lda, const std::int8_t* panel, int k4,
                                 int r0, int col0, int cols, const Int8Matmul::Output& out) {
    __m512i acc[Rows][4];
    for (int r = 0; r < Rows; ++r)
        for (int b = 0; b < 4; ++b) acc[r][b] = _mm512_setzero_si512();
    const std::uint8_t* rows = a + static_cast<std::size_t>(r0) * lda;
    for (int i = 0; i < k4; ++i) {
        const std::int8_t* w = panel + static_cast<std::size_t>(i) * kGroup * 4;
        const __m512i w0 = _mm512_load_si512(w);
        const __m512i w1 = _mm512_load_si512(w + 64);
        const __m512i w2 = _mm512_load_si512(w + 128);
        const __m512i w3 = _mm512_load_si512(w + 192);
        for (int r = 0; r < Rows; ++r) {
            std::int32_t four;
            std::memcpy(&four, rows + static_cast<std::size_t>(r) * lda + i * 4, sizeof four);
            const __m512i x = _mm512_set1_epi32(four);
            acc[r][0] = dot_add(acc[r][0], x, w0);
            acc[r][1] = dot_add(acc[r][1], x, w1);
            acc[r][2] = dot_add(acc[r][2], x, w2);
            acc[r][3] = dot_add(acc[r][3], x, w3);
        }
    }
    for (int r = 0; r < Rows; ++r)
        for (int b = 0; b < 4; ++b) finish(acc[r][b], b, r0 + r, col0, cols, out);
}

using GroupFn = void (*)(const std::uint8_t*, int, const std::int8_t*, int, int, int, int,
                         const Int8Matmul::Output&);
template <int... R>
constexpr std::array<GroupFn, sizeof...(R)> group_table(std::integer_sequence<int, R...>) {
    return {&group_product<R + 1>...};
}
// One instance per row count, so each keeps its accumulators in registers.
constexpr auto kGroupProduct = group_table(std::make_integer_sequence<int, kPanelRows>{});

bool vnni_kernels() {
    static const bool has =
        __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
    return has;
}
#else
bool vnni_kernels() {
    return false;
}
#endif

// Below a quarter of a million weights a step's product takes a few microseconds, and
// sharing it between threads costs more than it saves.
bool panels_in_parallel(int m, int n, int k) {
    return m > kPanelRows || static_cast<long>(n) * k >= (1L << 18);
}

// A 64-byte aligned block left uninitialised (it is filled at once), shared by its users.
std::shared_ptr<std::int8_t> aligned_block(std::size_t bytes) {
    auto* p = static_cast<std::int8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    if (!p) throw std::bad_alloc();
    return std::shared_ptr<std::int8_t>(p, [](std::int8_t* q) { std::free(q); });
}

std::size_t panel_bytes(int n, int k) {
    return static_cast<std::size_t>((n + kGroup - 1) / kGroup) * (k / 4) * kGroup * 4;
}

}  // namespace

struct Int8Matmul::Impl {
    int n = 0, k = 0;
    // Few-row panels (null when oneDNN holds the weights).
    const std::int8_t* panels = nullptr;
    int groups = 0, k4 = 0;
    dnnl::memory packed;
    std::size_t packed_size = 0;
    std::shared_ptr<const void> owner;  // keeps the panels' or the packed memory's bytes
    mutable std::mutex mutex;
    struct Entry {
        dnnl::matmul primitive;
        dnnl::memory::desc weights_desc;
    };
    mutable std::map<int, Entry> by_m;

    const Entry& entry(int m) const {
        std::lock_guard lock(mutex);
        auto it = by_m.find(m);
        if (it == by_m.end()) {
            auto pd = make_desc(m, n, k);
            it = by_m.emplace(m, Entry{dnnl::matmul(pd), pd.weights_desc()}).first;
        }
        return it->second;
    }
};

bool Int8Matmul::uses_panels(RowCount rows, int k) {
    return rows == RowCount::few && k % 4 == 0 && vnni_kernels();
}

std::string Int8Matmul::packing_signature() {
    const dnnl_version_t* v = dnnl_version();
    return std::string(vnni_kernels() ? "vnni-panels" : "no-panels") + " onednn-" +
           std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
           std::to_string(v->patch) + "-" + v->hash + " isa-" +
           std::to_string(static_cast<int>(dnnl_get_effective_cpu_isa()));
}

namespace {

void check_depth(int k) {
    if (k <= 0 || k > Int8Matmul::kMaxDepth)
        throw std::invalid_argument("int8 weights " + std::to_string(k) +
                                    " deep cannot be summed in 32 bits");
}

}  // namespace

Int8Matmul::Int8Matmul(const std::int8_t* weight, int n, int k, RowCount rows)
    : impl_(std::make_unique<Impl>()) {
    check_depth(k);
    impl_->n = n;
    impl_->k = k;
    std::int32_t* comp = nullptr;
    compensation_ = WeightArray<std::int32_t>::uninitialized(n, comp);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < n; ++r) {
        std::int32_t sum = 0;
        for (int i = 0; i < k; ++i) sum += weight[static_cast<std::size_t>(r) * k + i];
        comp[r] = -128 * sum;
    }
    if (uses_panels(rows, k)) {
        pack_panels(weight);
        return;
    }
    try {
        // W[n][k] row-major is the [k][n] matrix in the "ba" layout.
        const dnnl::memory::desc plain({k, n}, dt::s8, tag::ba);
        dnnl::memory source(plain, cpu_engine(), const_cast<std::int8_t*>(weight));
        const auto pd = make_desc(1, n, k);
        impl_->packed_size = pd.weights_desc().get_size();
        auto block = aligned_block(impl_->packed_size);
        impl_->packed = dnnl::memory(pd.weights_desc(), cpu_engine(), block.get());
        impl_->owner = std::move(block);
        dnnl::stream stream(cpu_engine());
        dnnl::reorder(source, impl_->packed).execute(stream, source, impl_->packed);
        stream.wait();
    } catch (const dnnl::error& e) {
        throw std::runtime_error(std::string("[whisper] packing int8 weights failed: ") + e.what());
    }
}

Int8Matmul::Int8Matmul(int n, int k, RowCount rows, const std::int8_t* packed,
                       std::size_t packed_bytes, WeightArray<std::int32_t> compensation,
                       std::shared_ptr<const void> owner)
    : impl_(std::make_unique<Impl>()), compensation_(std::move(compensation)) {
    Impl& p = *impl_;
    p.n = n;
    p.k = k;
    p.owner = std::move(owner);
    check_depth(k);
    if (compensation_.size() != static_cast<std::size_t>(n))
        throw std::invalid_argument("packed int8 weights: compensation size does not match");
    // -128 times a sum of k weights from -128 to 127; anything else would make the products'
    // sums overflow.
    const std::int64_t lowest = -128ll * 127 * k, highest = 128ll * 128 * k;
    for (std::size_t j = 0; j < compensation_.size(); ++j)
        if (compensation_[j] < lowest || compensation_[j] > highest || compensation_[j] % 128 != 0)
            throw std::invalid_argument("packed int8 weights: compensation " +
                                        std::to_string(compensation_[j]) + " of output " +
                                        std::to_string(j) + " is impossible");
    if (reinterpret_cast<std::uintptr_t>(packed) % 64 != 0)
        throw std::invalid_argument("packed int8 weights are not 64-byte aligned");
    if (uses_panels(rows, k)) {
        if (packed_bytes != panel_bytes(n, k))
            throw std::invalid_argument("packed int8 panels have a wrong size");
        p.groups = (n + kGroup - 1) / kGroup;
        p.k4 = k / 4;
        p.panels = packed;
        return;
    }
    try {
        const auto pd = make_desc(1, n, k);
        p.packed_size = pd.weights_desc().get_size();
        if (packed_bytes != p.packed_size)
            throw std::invalid_argument("packed int8 weights have a wrong size for this CPU");
        // oneDNN only reads weights; the handle is not const in its interface.
        p.packed = dnnl::memory(pd.weights_desc(), cpu_engine(), const_cast<std::int8_t*>(packed));
    } catch (const dnnl::error& e) {
        throw std::runtime_error(std::string("[whisper] using packed int8 weights failed: ") +
                                 e.what());
    }
}

Int8Matmul::~Int8Matmul() = default;

void Int8Matmul::pack_panels(const std::int8_t* weight) {
    Impl& p = *impl_;
    p.groups = (p.n + kGroup - 1) / kGroup;
    p.k4 = p.k / 4;
    const std::size_t group_bytes = static_cast<std::size_t>(p.k4) * kGroup * 4;
    auto block = aligned_block(group_bytes * p.groups);
    std::int8_t* panels = block.get();
#pragma omp parallel for schedule(static)
    for (int g = 0; g < p.groups; ++g) {
        std::int8_t* panel = panels + g * group_bytes;
        for (int i = 0; i < p.k4; ++i)
            for (int col = 0; col < kGroup; ++col) {
                const int row = g * kGroup + col;
                for (int e = 0; e < 4; ++e)
                    panel[(static_cast<std::size_t>(i) * kGroup + col) * 4 + e] =
                        row < p.n ? weight[static_cast<std::size_t>(row) * p.k + i * 4 + e] : 0;
            }
    }
    p.panels = panels;
    p.owner = std::move(block);
}

void Int8Matmul::run_panels(int m, const std::uint8_t* a, const Output& out) const {
#if defined(__x86_64__)
    const Impl& p = *impl_;
    const std::size_t group_bytes = static_cast<std::size_t>(p.k4) * kGroup * 4;
    parallel_for(p.groups, panels_in_parallel(m, p.n, p.k), [&](int g) {
        const int cols = std::min(kGroup, p.n - g * kGroup);
        for (int r0 = 0; r0 < m; r0 += kPanelRows) {
            const int rows = std::min(kPanelRows, m - r0);
            kGroupProduct[rows - 1](a, p.k, p.panels + g * group_bytes, p.k4, r0, g * kGroup, cols,
                                    out);
        }
    });
#else
    (void)m, (void)a, (void)out;
#endif
}

void Int8Matmul::run_dequantized(int m, const std::uint8_t* a, const float* inv_a,
                                 const float* w_scale, const float* bias, float* y) const {
    if (!impl_->panels) throw std::logic_error("Int8Matmul: weights are not in few-row panels");
    if (m <= 0) return;
    Output out;
    out.y = y;
    out.ld = impl_->n;
    out.inv_a = inv_a;
    out.comp = compensation_.data();
    out.w_scale = w_scale;
    out.bias = bias;
    run_panels(m, a, out);
}

void Int8Matmul::run(int m, const std::uint8_t* a, std::int32_t* c) const {
    if (m <= 0) return;
    if (impl_->panels) {
        Output out;
        out.c = c;
        out.ld = impl_->n;
        return run_panels(m, a, out);
    }
    const ScopedThreads threads(runs_serially(m, impl_->n, impl_->k));
    try {
        const auto& e = impl_->entry(m);
        dnnl::stream stream(cpu_engine());
        dnnl::memory src({{m, impl_->k}, dt::u8, tag::ab}, cpu_engine(),
                         const_cast<std::uint8_t*>(a));
        dnnl::memory dst({{m, impl_->n}, dt::s32, tag::ab}, cpu_engine(), c);
        dnnl::memory weights = impl_->packed;
        if (!(e.weights_desc == impl_->packed.get_desc())) {
            // WORKAROUND: should a oneDNN build ever choose a layout that depends on M, repack
            // for this call rather than compute with a mismatched layout.
            weights = dnnl::memory(e.weights_desc, cpu_engine());
            dnnl::reorder(impl_->packed, weights).execute(stream, impl_->packed, weights);
        }
        e.primitive.execute(
            stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}});
        stream.wait();
    } catch (const dnnl::error& e) {
        throw std::runtime_error(std::string("[whisper] int8 matmul failed: ") + e.what());
    }
}

std::size_t Int8Matmul::bytes() const {
    return packed_bytes() + compensation_.size() * sizeof(std::int32_t);
}

const std::int8_t* Int8Matmul::packed() const {
    return impl_->panels ? impl_->panels
                         : static_cast<const std::int8_t*>(impl_->packed.get_data_handle());
}

std::size_t Int8Matmul::packed_bytes() const {
    return impl_->panels ? panel_bytes(impl_->n, impl_->k) : impl_->packed_size;
}

bool Int8Matmul::few_rows() const {
    return impl_->panels != nullptr;
}

}  // namespace quillora::whisper
