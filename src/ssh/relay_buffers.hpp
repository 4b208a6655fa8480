#pragma once
// Buffers of the channel relays (forwards, jump hops), kept across connections. A relay takes
// its buffers here and gives them back when it ends, so that a burst of short connections (a
// browser behind a dynamic forward opens dozens at once) reuses memory that is already mapped
// and touched instead of faulting fresh pages in for every connection, as buffers from the
// allocator do once it has handed the last ones back to the system. Internal to this library.
//
// Each size keeps at most kRelayBuffersKept buffers: a buffer given back beyond that is freed. Thread-safe: relays of different connections run on different
// strands.
#include <cstddef>
#include <memory>
#include <span>

namespace mvk::ssh::detail {

// The sizes the relays use: the socket-to-channel side, and the channel-to-socket side's first
// and its larger buffer.
enum class RelayBufferSize { Write = 32u << 10, First = 256u << 10, Large = 2u << 20 };

// Enough for 128 relays at once, which covers a page's burst of connections; of the large ones,
// which only a bulk transfer reaches, a few. So the pool holds at most 4 MiB of write buffers,
// 32 MiB of first buffers (of which only the part data reached is resident) and 8 MiB of large.
constexpr std::size_t relay_buffers_kept_at_most(RelayBufferSize size) { return size == RelayBufferSize::Large ? 4 : 128; }

// One buffer on loan; given back to the pool when it goes. Contents are not cleared.
class RelayBuffer {
 public:
  explicit RelayBuffer(RelayBufferSize size);
  ~RelayBuffer();
  RelayBuffer(RelayBuffer&& o) noexcept;
  RelayBuffer& operator=(RelayBuffer&& o) noexcept;
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  std::span<std::byte> span() const { return {data_.get(), static_cast<std::size_t>(size_)}; }
  std::byte* data() const { return data_.get(); }
  std::size_t size() const { return static_cast<std::size_t>(size_); }

 private:
  void give_back();
  RelayBufferSize size_;
  std::unique_ptr<std::byte[]> data_;
};

// How many buffers of a size the pool holds now (for tests).
std::size_t relay_buffers_kept(RelayBufferSize size);

}  // namespace mvk::ssh::detail
