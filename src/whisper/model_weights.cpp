#include "whisper/model_weights.h"

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "whisper/model_file.h"

namespace quillora::whisper {

namespace fs = std::filesystem;

// Where the network's tensors come from: converted from model.bin, or bound in place from a
// prepared-weights file. Names are model.bin's scopes; a layer's parts add their own suffix.
class WeightSource {
  public:
    virtual ~WeightSource() = default;
    virtual WeightArray<float> tensor(const std::string& name, std::vector<std::int64_t> dims) = 0;
    virtual Linear linear(const std::string& scope, int out, int in, RowCount use,
                          bool with_bias = true, bool keep_rows = false) = 0;
    // Several layers of one shape as one, their rows one after the other, stored as `name`.
    virtual Linear stacked_linear(const std::string& name, const std::vector<std::string>& scopes,
                                  int out, int in) = 0;
    // A kernel-3 convolution as a float32 layer [out][in * 3].
    virtual Linear conv(const std::string& scope, int out, int in) = 0;
    // Whether building pays for running layers side by side.
    virtual bool parallel() const = 0;

    WeightArray<float> vec(const std::string& name, std::int64_t n) { return tensor(name, {n}); }
    Norm norm(const std::string& scope, int d) {
        return Norm{vec(scope + "/gamma", d), vec(scope + "/beta", d)};
    }
};

namespace {

std::string shape_text(const std::vector<std::int64_t>& dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

// Per-thread buffers that only grow, for the float32 and int8 copies a conversion makes on its
// way: fresh buffers for each layer would cost a page fault and a zero-fill per page.
class ConversionScratch {
  public:
    float* floats(std::size_t n) { return grow(slot().f, slot().f_size, n); }
    std::int8_t* rows(std::size_t n) { return grow(slot().q, slot().q_size, n); }

  private:
    struct Slot {
        std::unique_ptr<float[]> f;
        std::unique_ptr<std::int8_t[]> q;
        std::size_t f_size = 0, q_size = 0;
    };
    template <typename T>
    static T* grow(std::unique_ptr<T[]>& buffer, std::size_t& size, std::size_t n) {
        if (size < n) {
            buffer.reset();
            buffer.reset(new T[n]);
            size = n;
        }
        return buffer.get();
    }
    Slot& slot() {
        std::lock_guard lock(mutex_);
        return slots_[std::this_thread::get_id()];
    }
    std::mutex mutex_;
    std::map<std::thread::id, Slot> slots_;
};

// Converts model.bin's variables, checking every shape, and frees each variable's pages once
// converted. Remembers every tensor it made, for the prepared file.
class ConvertSource : public WeightSource {
  public:
    ConvertSource(ModelFile& file, bool quantize) : f_(file), quantize_(quantize) {}

    const Variable& get(const std::string& name) const {
        const Variable* v = f_.find(name);
        if (!v) throw Error("model.bin has no variable " + name);
        return *v;
    }
    bool has(const std::string& name) const { return f_.find(name) != nullptr; }

    // The variable as float32 into out (pre-quantized weights divided by their scales).
    void values(const std::string& name, const std::vector<std::int64_t>& dims, float* out) const {
        const Variable& v = get(name);
        if (v.dims != dims)
            throw Error("model.bin: variable " + name + " has shape " + shape_text(v.dims) +
                        ", expected " + shape_text(dims));
        v.to_float(out);
        // Pre-quantized weights carry a scale per row (int8) or one scale (int16).
        if ((v.dtype == DType::int8 || v.dtype == DType::int16) && has(name + "_scale")) {
            const auto scale = get(name + "_scale").to_float();
            const std::size_t total = static_cast<std::size_t>(v.elements());
            const std::size_t rows = scale.size() == 1 ? 1 : static_cast<std::size_t>(dims[0]);
            if (scale.size() != rows) throw Error("model.bin: " + name + "_scale has a wrong size");
            const std::size_t per = total / rows;
            for (std::size_t i = 0; i < total; ++i) out[i] /= scale[i / per];
        }
    }

    static std::size_t count(const std::vector<std::int64_t>& dims) {
        std::size_t n = 1;
        for (auto d : dims) n *= static_cast<std::size_t>(d);
        return n;
    }

    WeightArray<float> tensor(const std::string& name, std::vector<std::int64_t> dims) override {
        float* fill = nullptr;
        auto out = WeightArray<float>::uninitialized(count(dims), fill);
        values(name, dims, fill);
        record(name, out.data(), out.bytes());
        return out;
    }

    Linear linear(const std::string& scope, int out, int in, RowCount use, bool with_bias,
                  bool keep_rows) override {
        const std::vector<std::int64_t> dims = {out, in};
        float* w = scratch_.floats(count(dims));
        values(scope + "/weight", dims, w);
        f_.release(scope + "/weight");
        WeightArray<float> b;
        if (with_bias) b = tensor_unrecorded(scope + "/bias", out);
        Linear l(w, out, in, std::move(b), quantize_, use, keep_rows,
                 quantize_ && !keep_rows ? scratch_.rows(count(dims)) : nullptr);
        record_parts(scope, l);
        return l;
    }

    // Under int8 each part is quantized as it is read, so the stack never exists in float32
    // (400 MB for large-v3).
    Linear stacked_linear(const std::string& name, const std::vector<std::string>& scopes, int out,
                          int in) override {
        const std::size_t part_size = static_cast<std::size_t>(out) * in;
        const std::size_t rows = static_cast<std::size_t>(out) * scopes.size();
        float* b = nullptr;
        auto bias = WeightArray<float>::uninitialized(rows, b);
        float* scales = nullptr;
        WeightArray<float> scale_array;
        std::int8_t* q = nullptr;
        float* w = nullptr;
        if (quantize_) {
            scale_array = WeightArray<float>::uninitialized(rows, scales);
            q = scratch_.rows(part_size * scopes.size());
        } else {
            w = scratch_.floats(part_size * scopes.size());
        }
        std::unique_ptr<float[]> part_buffer;
        for (std::size_t s = 0; s < scopes.size(); ++s) {
            float* part = w ? w + s * part_size : nullptr;
            if (!part) {
                if (!part_buffer) part_buffer.reset(new float[part_size]);
                part = part_buffer.get();
            }
            values(scopes[s] + "/weight", {out, in}, part);
            f_.release(scopes[s] + "/weight");
            if (quantize_) {
#pragma omp parallel for schedule(static)
                for (int r = 0; r < out; ++r) {
                    const std::size_t row = s * out + r;
                    quantize_row(part + static_cast<std::size_t>(r) * in, in, q + row * in,
                                 &scales[row]);
                }
            }
            values(scopes[s] + "/bias", {out}, b + s * out);
        }
        const int total = static_cast<int>(rows);
        Linear l = quantize_ ? Linear(q, std::move(scale_array), total, in, std::move(bias))
                             : Linear(w, total, in, std::move(bias), false);
        record_parts(name, l);
        return l;
    }

    Linear conv(const std::string& scope, int out, int in) override {
        const std::vector<std::int64_t> dims = {out, in, 3};
        float* w = scratch_.floats(count(dims));
        values(scope + "/weight", dims, w);
        auto b = tensor_unrecorded(scope + "/bias", out);
        f_.release(scope + "/weight");
        // Kept in float32 under int8 too, as oneDNN builds of the reference library do.
        Linear l(w, out, in * 3, std::move(b), false);
        record_parts(scope, l);
        return l;
    }

    bool parallel() const override {
        return true;
    }

    int scalar_int(const std::string& name, int fallback) const {
        const Variable* v = f_.find(name);
        if (!v) return fallback;
        if (v->size() < dtype_size(v->dtype))
            throw Error("model.bin: variable " + name + " is empty");
        const double value = v->scalar();
        if (!(value >= -1e6 && value <= 1e6))  // NaN included
            throw Error("model.bin: variable " + name + " holds an impossible value");
        return static_cast<int>(value);
    }

    int count_layers(const std::string& prefix) const {
        int n = 0;
        while (has(prefix + "/layer_" + std::to_string(n) + "/ffn/linear_0/weight")) ++n;
        return n;
    }

    // Every tensor made, named as the prepared file stores it (valid while the model lives).
    const std::vector<WeightPart>& made() const {
        return made_;
    }

  private:
    WeightArray<float> tensor_unrecorded(const std::string& name, std::int64_t n) {
        float* fill = nullptr;
        auto out = WeightArray<float>::uninitialized(static_cast<std::size_t>(n), fill);
        values(name, {n}, fill);
        return out;
    }
    void record(const std::string& name, const void* data, std::size_t bytes) {
        std::lock_guard lock(made_mutex_);
        made_.push_back({name, data, bytes});
    }
    void record_parts(const std::string& scope, const Linear& l) {
        for (const auto& part : l.parts()) record(scope + "/" + part.name, part.data, part.bytes);
    }

    ModelFile& f_;
    bool quantize_;
    ConversionScratch scratch_;
    std::mutex made_mutex_;
    std::vector<WeightPart> made_;
};

// Binds every tensor in place inside a mapped prepared file; checks each size.
class PreparedSource : public WeightSource {
  public:
    PreparedSource(const PreparedFile& file, bool quantize) : file_(file), quantize_(quantize) {}

    WeightArray<float> tensor(const std::string& name, std::vector<std::int64_t> dims) override {
        std::size_t n = 1;
        for (auto d : dims) n *= static_cast<std::size_t>(d);
        const WeightPart p = file_.find(name);
        if (p.bytes != n * sizeof(float))
            throw PreparedUnusable("its tensor " + name + " has a wrong size");
        return WeightArray<float>(static_cast<const float*>(p.data), n, file_.mapping());
    }
    Linear linear(const std::string& scope, int out, int in, RowCount use, bool with_bias,
                  bool keep_rows) override {
        return bind(scope, out, in, quantize_, with_bias, use, keep_rows);
    }
    Linear stacked_linear(const std::string& name, const std::vector<std::string>& scopes, int out,
                          int in) override {
        return bind(name, out * static_cast<int>(scopes.size()), in, quantize_, true,
                    RowCount::many, false);
    }
    Linear conv(const std::string& scope, int out, int in) override {
        return bind(scope, out, in * 3, false, true, RowCount::many, false);
    }
    bool parallel() const override { return false; }

  private:
    Linear bind(const std::string& scope, int out, int in, bool quantized, bool with_bias,
                RowCount use, bool keep_rows) {
        try {
            return Linear::from_parts(
                out, in, quantized, with_bias, use, keep_rows,
                [&](const std::string& part) { return file_.find(scope + "/" + part); },
                file_.mapping());
        } catch (const std::invalid_argument& e) {
            throw PreparedUnusable("its layer " + scope + " does not fit: " + e.what());
        }
    }

    const PreparedFile& file_;
    bool quantize_;
};

// A dimension of the architecture: far below what any int product of two of them could overflow.
int dimension(std::int64_t value, const std::string& what) {
    if (value <= 0 || value > (1 << 20))
        throw Error("model.bin: " + what + " is " + std::to_string(value) + ", not a usable size");
    return static_cast<int>(value);
}

// The architecture from model.bin's shapes, checked.
ModelShape read_shape(const ConvertSource& b) {
    const auto& conv1 = b.get("encoder/conv1/weight");
    if (conv1.dims.size() != 3 || conv1.dims[2] != 3 || conv1.dims[0] <= 0 || conv1.dims[1] <= 0)
        throw Error("model.bin: encoder/conv1/weight has shape " + shape_text(conv1.dims) +
                    ", expected [d_model, n_mels, 3]");
    ModelShape s;
    s.d = dimension(conv1.dims[0], "d_model");
    s.n_mels = dimension(conv1.dims[1], "the number of mel bands");
    const auto& enc_pos = b.get("encoder/position_encodings/encodings");
    const auto& emb = b.get("decoder/embeddings/weight");
    const auto& dec_pos = b.get("decoder/position_encodings/encodings");
    if (enc_pos.dims.size() != 2 || emb.dims.size() != 2 || dec_pos.dims.size() != 2 ||
        enc_pos.dims[0] <= 0 || emb.dims[0] <= 0 || dec_pos.dims[0] <= 0)
        throw Error("model.bin: position or embedding tables have unexpected shapes");
    s.n_audio = dimension(enc_pos.dims[0], "the number of encoder positions");
    s.vocab = dimension(emb.dims[0], "the vocabulary size");
    s.n_text = dimension(dec_pos.dims[0], "the number of decoder positions");
    const auto& ffn1 = b.get("encoder/layer_0/ffn/linear_0/weight");
    if (ffn1.dims.size() != 2 || ffn1.dims[0] <= 0)
        throw Error("model.bin: encoder/layer_0/ffn/linear_0/weight has shape " +
                    shape_text(ffn1.dims) + ", expected [ffn, d_model]");
    s.ffn = dimension(ffn1.dims[0], "the feed-forward width");
    for (const auto& [depth, what] : {std::pair{s.d, "d_model"}, {s.ffn, "the feed-forward width"}})
        if (depth > Int8Matmul::kMaxDepth)
            throw Error("model.bin: " + std::string(what) + " is " + std::to_string(depth) +
                        ", deeper than the int8 products can sum");
    s.enc_heads = b.scalar_int("encoder/num_heads", 8);
    s.dec_heads = b.scalar_int("decoder/num_heads", 8);
    if (s.enc_heads <= 0 || s.d % s.enc_heads != 0 || s.dec_heads <= 0 || s.d % s.dec_heads != 0)
        throw Error("model.bin: d_model " + std::to_string(s.d) + " is not divisible by the heads");
    s.enc_layers = b.count_layers("encoder");
    if (s.enc_layers == 0) throw Error("model.bin has no encoder layers");
    s.dec_layers = b.count_layers("decoder");
    if (s.dec_layers == 0) throw Error("model.bin has no decoder layers");
    return s;
}

// Runs every task, side by side when `parallel`; the first failure is rethrown afterwards.
void run_tasks(std::vector<std::function<void()>>& tasks, bool parallel) {
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const int n = static_cast<int>(tasks.size());
#pragma omp parallel for schedule(dynamic) if (parallel)
    for (int i = 0; i < n; ++i) {
        try {
            tasks[i]();
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void Model::Impl::build(const ModelShape& s, WeightSource& b) {
    shape = s;
    const int d = s.d, ffn = s.ffn;
    Encoder& e = encoder;
    e.n_mels = s.n_mels;
    e.d = d;
    e.heads = s.enc_heads;
    e.n_ctx = s.n_audio;
    e.layers.assign(s.enc_layers, {});
    Decoder& dec = decoder;
    dec.d = d;
    dec.heads = s.dec_heads;
    dec.vocab = s.vocab;
    dec.n_ctx = s.n_text;
    dec.layers.assign(s.dec_layers, {});

    // One task per layer and per large table, the largest first, so that two threads finish
    // together; each task's own loops then run on its thread alone.
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&] {
        // The output projection is tied to the embeddings (one int8 copy serves both).
        dec.embeddings = b.linear("decoder/embeddings", s.vocab, d, RowCount::few, false, true);
    });
    tasks.push_back([&] {
        std::vector<std::string> cross_kv;
        for (int i = 0; i < s.dec_layers; ++i)
            cross_kv.push_back("decoder/layer_" + std::to_string(i) + "/attention/linear_1");
        dec.cross_kv = b.stacked_linear("decoder/cross_kv", cross_kv, 2 * d, d);
    });
    for (int i = 0; i < s.enc_layers; ++i)
        tasks.push_back([&, i] {
            const std::string p = "encoder/layer_" + std::to_string(i);
            EncoderLayer& l = e.layers[i];
            l.attn_norm = b.norm(p + "/self_attention/layer_norm", d);
            l.qkv = b.linear(p + "/self_attention/linear_0", 3 * d, d, RowCount::many);
            l.attn_out = b.linear(p + "/self_attention/linear_1", d, d, RowCount::many);
            l.ffn_norm = b.norm(p + "/ffn/layer_norm", d);
            l.ffn1 = b.linear(p + "/ffn/linear_0", ffn, d, RowCount::many);
            l.ffn2 = b.linear(p + "/ffn/linear_1", d, ffn, RowCount::many);
        });
    for (int i = 0; i < s.dec_layers; ++i)
        tasks.push_back([&, i] {
            const std::string p = "decoder/layer_" + std::to_string(i);
            DecoderLayer& l = dec.layers[i];
            // A decoding step feeds these a row per beam.
            const auto few = RowCount::few;
            l.self_norm = b.norm(p + "/self_attention/layer_norm", d);
            l.self_qkv = b.linear(p + "/self_attention/linear_0", 3 * d, d, few);
            l.self_out = b.linear(p + "/self_attention/linear_1", d, d, few);
            l.cross_norm = b.norm(p + "/attention/layer_norm", d);
            l.cross_q = b.linear(p + "/attention/linear_0", d, d, few);
            l.cross_out = b.linear(p + "/attention/linear_2", d, d, few);
            l.ffn_norm = b.norm(p + "/ffn/layer_norm", d);
            l.ffn1 = b.linear(p + "/ffn/linear_0", ffn, d, few);
            l.ffn2 = b.linear(p + "/ffn/linear_1", d, ffn, few);
        });
    tasks.push_back([&] {
        e.conv1 = b.conv("encoder/conv1", d, s.n_mels);
        e.conv2 = b.conv("encoder/conv2", d, d);
        e.positions = b.tensor("encoder/position_encodings/encodings", {s.n_audio, d});
        e.final_norm = b.norm("encoder/layer_norm", d);
        dec.positions = b.tensor("decoder/position_encodings/encodings", {s.n_text, d});
        dec.final_norm = b.norm("decoder/layer_norm", d);
    });
    run_tasks(tasks, b.parallel());
}

namespace {

void note(const ModelOptions& options, const std::string& line) {
    if (options.log) options.log(line);
}

// Converts model.bin (mapped, never copied whole) into impl; returns what it made.
std::vector<WeightPart> convert_model_bin(const fs::path& dir, bool quantize, Model::Impl& impl,
                                          ModelFile& file) {
    file = map_model_file((dir / "model.bin").string());
    ConvertSource source(file, quantize);
    impl.build(read_shape(source), source);
    return source.made();
}

}  // namespace

// Loads the weights through the prepared file in options.prepared_dir: mapped when it is usable,
// otherwise converted from model.bin and written for the next load. Two loads of one model at
// once: the second waits for the first one's file.
void load_weights(const fs::path& dir, const ModelOptions& options, Model::Impl& impl) {
    const bool quantize = options.compute_type == "int8";
    if (options.prepared_dir.empty()) {
        ModelFile file;
        convert_model_bin(dir, quantize, impl, file);
        return;
    }
    const PreparedKey key{options.compute_type, model_identity(dir / "model.bin"),
                          Int8Matmul::packing_signature()};
    const fs::path path = prepared_path(options.prepared_dir, dir, options.compute_type);
    const auto bind = [&](const PreparedFile& prepared) {
        Model::Impl bound;
        PreparedSource source(prepared, quantize);
        bound.build(prepared.shape(), source);
        impl.shape = bound.shape;
        impl.encoder = std::move(bound.encoder);
        impl.decoder = std::move(bound.decoder);
    };
    const auto try_bind = [&](std::string& why) {
        try {
            bind(PreparedFile::open(path, key));
            return true;
        } catch (const PreparedUnusable& e) {
            why = e.what();
            return false;
        }
    };
    std::string why;
    if (try_bind(why)) return;
    const PreparedBuildLock lock(path);
    if (try_bind(why)) return;  // another process prepared it while this one waited
    note(options, "prepared weights " + path.string() + " cannot be used (" + why +
                      "); preparing them from model.bin");
    ModelFile file;
    const auto made = convert_model_bin(dir, quantize, impl, file);
    file = ModelFile{};  // unmaps model.bin
    try {
        write_prepared(path, key, impl.shape, made);
    } catch (const std::exception& e) {
        note(options, std::string("prepared weights could not be written, so the next load ") +
                          "converts model.bin again: " + e.what());
        return;
    }
    // Serve from the file just written: its pages are shared with every other process on this
    // model, and the private copies are freed.
    if (!try_bind(why)) note(options, "prepared weights just written cannot be used (" + why + ")");
}

}  // namespace quillora::whisper
