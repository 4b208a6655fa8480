#include "security/secret_buffer.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace mvk::security {

SecretBuffer::SecretBuffer(std::string_view bytes) { append(bytes); }

SecretBuffer SecretBuffer::take(std::string& s) {
  SecretBuffer b(s);
  wipe_string(s);
  return b;
}

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t total = size_ + bytes.size();
  if (total > capacity_) {
    std::size_t cap = capacity_ ? capacity_ * 2 : 32;
    while (cap < total) cap *= 2;
    char* fresh = new char[cap];
    if (size_) std::memcpy(fresh, data_, size_);
    std::memcpy(fresh + size_, bytes.data(), bytes.size());  // before release: `bytes` may alias
    release();                                               // wipes and frees the old storage
    data_ = fresh;
    capacity_ = cap;
    size_ = total;
    return;
  }
  std::memmove(data_ + size_, bytes.data(), bytes.size());
  size_ = total;
}

void SecretBuffer::clear() noexcept {
  wipe_memory(data_, capacity_);
  size_ = 0;
}

bool SecretBuffer::equals(std::string_view other) const noexcept {
  if (other.size() != size_) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < size_; ++i) diff |= static_cast<unsigned char>(data_[i] ^ other[i]);
  return diff == 0;
}

void SecretBuffer::release() noexcept {
  if (data_) {
    wipe_memory(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace mvk::security
