#pragma once
// Batches of UDP datagrams as the shared socket moves them: many datagrams per system call
// (recvmmsg / sendmmsg) and, where the kernel offers it, segmentation offload (GSO/GRO), where one
// buffer carries several datagrams of one size.
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::transport {

// Packets written back to back into one buffer, each with its destination. A run of equal-sized
// packets to one destination (the last may be shorter) leaves in one segmented send.
struct TxBatch {
  struct Packet {
    boost::asio::ip::udp::endpoint to;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::vector<std::uint8_t> buf;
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
