#pragma once
// SecretBuffer: bytes of a secret (password, passphrase, approver key) that are overwritten with
// zeros whenever the buffer lets go of them: on destruction, on clear(), on move-assignment, on
// growth (the old storage is wiped before it is freed) and when moved from. It is never copied
// implicitly; copy() makes an explicit second buffer.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/wipe.hpp"

namespace mvk::security {

// Overwrites `n` bytes at `p` with zeros in a way the compiler may not remove.
using core::wipe_memory;
// Zeros the whole capacity of `s` and empties it.
using core::wipe_string;

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view bytes);
  // Takes over `s` and wipes the caller's string.
  static SecretBuffer take(std::string& s);
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  SecretBuffer copy() const { return SecretBuffer(view()); }

  void append(std::string_view bytes);
  void clear() noexcept;

  std::string_view view() const noexcept { return {data_, size_}; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Constant-time comparison of contents (length is not hidden).
  bool equals(std::string_view other) const noexcept;

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace mvk::security
