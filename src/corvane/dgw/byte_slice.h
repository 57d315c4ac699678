// ByteSlice: a read-only view of bytes that keeps its buffer alive.
//
// Decoded DGW frames point into the websocket message they came from instead
// of copying payloads; the slice shares ownership of that message, so a frame
// stays valid for as long as anybody holds it.
//
// Thread-safety: immutable once built; copies may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::dgw {

class ByteSlice {
 public:
  ByteSlice() = default;
  ByteSlice(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Takes ownership of the bytes without copying them.
  static ByteSlice FromVector(std::vector<uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return ByteSlice(owner, owner->data(), owner->size());
  }
  static ByteSlice FromString(std::string text) {
    auto owner = std::make_shared<const std::string>(std::move(text));
    return ByteSlice(owner, reinterpret_cast<const uint8_t*>(owner->data()), owner->size());
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }

  // Bytes [offset, offset+len), sharing the owner. The caller keeps the range
  // inside the slice.
  ByteSlice Sub(size_t offset, size_t len) const { return ByteSlice(owner_, data_ + offset, len); }
  ByteSlice Tail(size_t offset) const { return Sub(offset, size_ - offset); }

  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace corvane::dgw
