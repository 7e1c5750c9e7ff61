#pragma once
// Batches of UDP datagrams as the shared socket moves them: many datagrams per system call
// (recvmmsg / sendmmsg) and, where the kernel offers it, segmentation offload (GSO/GRO), where one
// buffer carries several datagrams of one size.
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick::transport {

// Leaves bytes that a resize adds uninitialised: a packet buffer grows by a whole packet's room
// before every packet is written into it, and zeroing that room first cost as much as copying it.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

// Packets written back to back into one buffer, each with its destination. A run of equal-sized
// packets to one destination (the last may be shorter) leaves in one segmented send.
struct TxBatch {
  struct Packet {
    boost::asio::ip::udp::endpoint to;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::vector<std::uint8_t, UninitAllocator<std::uint8_t>> buf;
  std::vector<Packet> packets;

  void clear() {
    buf.clear();
    packets.clear();
  }
  bool empty() const { return packets.empty(); }
  const std::uint8_t* data(const Packet& p) const { return buf.data() + p.offset; }
};

// Received datagrams: entry i holds `len` bytes in slot i. With receive offload, a slot holds
// several datagrams of `segment_size` bytes each (the last may be shorter); segment_size 0 means
// one datagram.
struct RecvBatch {
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kSlotSize = 65536;

  struct Entry {
    boost::asio::ip::udp::endpoint from;
    std::size_t len = 0;
    std::size_t segment_size = 0;
  };

  RecvBatch() : storage(kSlots * kSlotSize), entries(kSlots) {}

  std::span<std::uint8_t> slot(std::size_t i) {
    return {storage.data() + i * kSlotSize, kSlotSize};
  }
  std::span<const std::uint8_t> datagrams(std::size_t i) const {
    return {storage.data() + i * kSlotSize, entries[i].len};
  }

  std::vector<std::uint8_t> storage;
  std::vector<Entry> entries;
  std::size_t count = 0;
};

}  // namespace tarnwick::transport
