#include "engine/whisper/int8_matmul.h"

#include <omp.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <oneapi/dnnl/dnnl.hpp>

namespace quillora::whisper {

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

}  // namespace

struct Int8Matmul::Impl {
    int n = 0, k = 0;
    dnnl::memory packed;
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

Int8Matmul::Int8Matmul(const std::int8_t* weight, int n, int k) : impl_(std::make_unique<Impl>()) {
    impl_->n = n;
    impl_->k = k;
    compensation_.resize(n);
    for (int r = 0; r < n; ++r) {
        std::int32_t sum = 0;
        for (int i = 0; i < k; ++i) sum += weight[static_cast<std::size_t>(r) * k + i];
        compensation_[r] = -128 * sum;
    }
    try {
        // W[n][k] row-major is the [k][n] matrix in the "ba" layout.
        const dnnl::memory::desc plain({k, n}, dt::s8, tag::ba);
        dnnl::memory source(plain, cpu_engine(), const_cast<std::int8_t*>(weight));
        const auto pd = make_desc(1, n, k);
        impl_->packed = dnnl::memory(pd.weights_desc(), cpu_engine());
        dnnl::stream stream(cpu_engine());
        dnnl::reorder(source, impl_->packed).execute(stream, source, impl_->packed);
        stream.wait();
    } catch (const dnnl::error& e) {
        throw std::runtime_error(std::string("[whisper] packing int8 weights failed: ") + e.what());
    }
}

Int8Matmul::~Int8Matmul() = default;

void Int8Matmul::run(int m, const std::uint8_t* a, std::int32_t* c) const {
    if (m <= 0) return;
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
    return impl_->packed.get_desc().get_size() + compensation_.size() * sizeof(std::int32_t);
}

}  // namespace quillora::whisper
