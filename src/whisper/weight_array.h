#pragma once
// A read-only run of weight values that the network's kernels read: either owned (made at load
// from model.bin) or a view into a memory-mapped prepared-weights file, whose mapping the array
// keeps alive. Copies share the values.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quillora::whisper {

template <typename T>
class WeightArray {
  public:
    WeightArray() = default;
    WeightArray(std::vector<T> values) {  // NOLINT: implicit, so vectors convert where owned
        if (values.empty()) return;
        auto owned = std::make_shared<std::vector<T>>(std::move(values));
        data_ = owned->data();
        size_ = owned->size();
        owner_ = std::move(owned);
    }
    // `size` values at `data`, valid while `owner` lives.
    WeightArray(const T* data, std::size_t size, std::shared_ptr<const void> owner)
        : owner_(std::move(owner)), data_(data), size_(size) {}
    // `size` values left uninitialised, for the caller to fill at once (no zero-filling pass
    // over memory that is overwritten anyway).
    static WeightArray uninitialized(std::size_t size, T*& fill) {
        std::shared_ptr<T[]> block(new T[size]);
        fill = block.get();
        return WeightArray(fill, size, std::move(block));
    }

    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::size_t bytes() const { return size_ * sizeof(T); }

  private:
    std::shared_ptr<const void> owner_;
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quillora::whisper
