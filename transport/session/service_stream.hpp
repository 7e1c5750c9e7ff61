#pragma once
// Service streams: reliable, ordered, bidirectional byte streams of a session connection, each
// dedicated to one channel (terminal, file transfer, port forwarding, clipboard). The opener
// writes one byte, the channel id, before anything else. A stream is a QUIC bidirectional stream
// or, on a relayed TLS session, a virtual stream of the TCP-443 multiplexer; each half holds its
// form behind a small backend interface, so nothing above this module can tell them apart.
//
// After the header a stream carries whatever its service defines: session wire frames (helpers
// below) or raw bytes (the halves are Asio AsyncWriteStream / AsyncReadStream for copying).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "protocol/message.hpp"
#include "transport/error.hpp"

namespace tarnwick::transport {

class QuicConnection;
class QuicSendStream;
class QuicRecvStream;

// One form of a send half. Errors: the form's own (QuicWrite on QUIC, Io on TCP-443).
class ServiceSendBackend {
 public:
  virtual ~ServiceSendBackend() = default;
  // Fails only when the stream is already closed; forms without priorities succeed.
  virtual TransportResult<void> set_priority(std::int32_t priority) = 0;
  virtual TransportResult<void> finish() = 0;
  // ServiceSendStream::abandon; forms whose writes never wait for the peer's reader finish.
  virtual TransportResult<void> abandon() { return finish(); }
  virtual base::Task<TransportResult<void>> write_all(base::ByteView data) = 0;
  // The executor the form itself runs on, where it has one: a task there reaches the stream
  // without a thread hand-off (the QUIC connection's strand).
  virtual std::optional<boost::asio::any_io_executor> home() const { return std::nullopt; }
};

// One form of a receive half. A read gives at least one byte, or nullopt at the end.
class ServiceRecvBackend {
 public:
  virtual ~ServiceRecvBackend() = default;
  virtual base::Task<TransportResult<std::optional<std::size_t>>> read(
      std::span<std::uint8_t> buf) = 0;
  // As ServiceSendBackend::home.
  virtual std::optional<boost::asio::any_io_executor> home() const { return std::nullopt; }
  // ServiceRecvStream::limit_unread; false for a form whose flow control holds the peer back.
  virtual bool limit_unread(std::uint64_t /*limit*/, std::function<void()> /*on_overrun*/) {
    return false;
  }
};

// Outcome of one byte-stream adapter operation.
struct StreamIoOutcome {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// The operating-system error an adapter reports for a transport failure.
boost::system::error_code to_stream_error_code(const TransportError& e);

namespace service_detail {

// The first non-empty buffer of a sequence (empty when all are).
template <class Buffer, class Sequence>
Buffer first_nonempty(const Sequence& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    if (Buffer(*it).size() > 0) return *it;
  }
  return {};
}

// Starts `make_op(buf)` as a coroutine on `ex` and completes the Asio stream operation with its
// (error, bytes) on the handler's executor.
template <class Token, class Buffer, class MakeOp>
auto initiate_io(const boost::asio::any_io_executor& ex, Buffer first, MakeOp make_op,
                 Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [ex, make_op = std::move(make_op)](auto handler, Buffer buf) mutable {
        auto hex = boost::asio::get_associated_executor(handler, ex);
        boost::asio::co_spawn(
            ex, make_op(buf),
            boost::asio::bind_executor(
                hex, [h = std::move(handler)](std::exception_ptr e, StreamIoOutcome r) mutable {
                  if (e) r = {boost::asio::error::fault, 0};
                  std::move(h)(r.ec, r.bytes);
                }));
      },
      token, first);
}

}  // namespace service_detail

class ServiceSendStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  ServiceSendStream() = default;
  ServiceSendStream(std::unique_ptr<ServiceSendBackend> backend, executor_type ex)
      : backend_(std::move(backend)), ex_(std::move(ex)) {}
  static ServiceSendStream quic(QuicSendStream stream, executor_type ex);

  explicit operator bool() const { return backend_ != nullptr; }
  TransportResult<void> set_priority(std::int32_t priority);
  // The priority last set on this half, if any.
  std::optional<std::int32_t> priority() const { return priority_; }
  // Ends the write direction; the receive half can still be read.
  TransportResult<void> finish();
  // Ends the write direction at once, for a writer that gave up a write midway: the peer's reads
  // fail rather than wait for the rest. On QUIC the stream is reset (what the peer has not read
  // is dropped, flow control or not); on the TCP-443 multiplexer, whose streams never wait for
  // their reader, it is finished. May follow finish().
  TransportResult<void> abandon();
  base::Task<TransportResult<void>> write_all(base::ByteView data);
  // The executor the stream's form runs on, if it has one (ServiceSendBackend::home).
  std::optional<executor_type> home_executor() const;

  // AsyncWriteStream: writes the first non-empty buffer whole.
  executor_type get_executor() const { return ex_; }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return service_detail::initiate_io<Token>(
        ex_, service_detail::first_nonempty<boost::asio::const_buffer>(buffers),
        [this](boost::asio::const_buffer buf) { return write_some_op(buf); },
        std::forward<Token>(token));
  }

 private:
  base::Task<StreamIoOutcome> write_some_op(boost::asio::const_buffer buf);

  std::unique_ptr<ServiceSendBackend> backend_;
  executor_type ex_;
  std::optional<std::int32_t> priority_;
};

class ServiceRecvStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  ServiceRecvStream() = default;
  ServiceRecvStream(std::unique_ptr<ServiceRecvBackend> backend, executor_type ex)
      : backend_(std::move(backend)), ex_(std::move(ex)) {}
  static ServiceRecvStream quic(QuicRecvStream stream, executor_type ex);
  // The same, read a chunk at a time (chunked_recv_backend): for a stream of small frames.
  static ServiceRecvStream quic_chunked(QuicRecvStream stream, executor_type ex);

  explicit operator bool() const { return backend_ != nullptr; }
  // Some bytes, or nullopt at the end of the stream (a zero-byte read of a form counts as the
  // end). Errors: QuicRead on QUIC, Io on TCP-443.
  base::Task<TransportResult<std::optional<std::size_t>>> read(std::span<std::uint8_t> buf);
  // As ServiceSendStream::home_executor.
  std::optional<executor_type> home_executor() const;
  // For a form without per-stream flow control (the TCP-443 multiplexer), where a reader that
  // stops does not hold the peer back: bounds what may wait unread to `limit` bytes instead of
  // letting it take from the session's shared receive budget. Past it the stream is reset (on
  // both sides) and `on_overrun` is called once, from the transport's thread. False, with
  // nothing changed, for a form whose flow control holds the peer back (QUIC).
  bool limit_unread(std::uint64_t limit, std::function<void()> on_overrun);

  // AsyncReadStream: reads into the first non-empty buffer; the end is asio::error::eof.
  executor_type get_executor() const { return ex_; }
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return service_detail::initiate_io<Token>(
        ex_, service_detail::first_nonempty<boost::asio::mutable_buffer>(buffers),
        [this](boost::asio::mutable_buffer buf) { return read_some_op(buf); },
        std::forward<Token>(token));
  }

 private:
  base::Task<StreamIoOutcome> read_some_op(boost::asio::mutable_buffer buf);

  std::unique_ptr<ServiceRecvBackend> backend_;
  executor_type ex_;
};

// Reads `inner` a chunk (16 KiB) at a time and hands the bytes out in the sizes asked for, so
// one read of `inner` serves several small frames; frames written together come out of one read.
// Once the chunk is used up, a read of a chunk or more goes straight through.
std::unique_ptr<ServiceRecvBackend> chunked_recv_backend(std::unique_ptr<ServiceRecvBackend> inner);

// One frame: the 18-byte header, then exactly its payload (at most 16 MiB, refused before any
// allocation). Short streams and read failures: Io; a bad header or length: Protocol. The frame's
// channel is not compared with the stream's.
base::Task<TransportResult<protocol::WireFrame>> recv_service_frame(ServiceRecvStream& recv);
// The same with a smaller bound, asked once the header is in (so a bound that is lifted while the
// header travels applies to it); a longer frame is Protocol (payload too large), before any of its
// payload is read.
base::Task<TransportResult<protocol::WireFrame>> recv_service_frame(
    ServiceRecvStream& recv, std::function<std::uint32_t()> max_payload);
// Header and payload in one write; the stream is not finished. Failure: Io.
base::Task<TransportResult<void>> send_service_frame(ServiceSendStream& send,
                                                     const protocol::WireFrame& frame);

// Owned by one task at a time; move the halves out to read and write from two tasks.
struct ServiceStream {
  ServiceSendStream send;
  ServiceRecvStream recv;
  protocol::ChannelId channel = protocol::ChannelId::Control;

  // One frame turned into its message. Failure: as recv_service_frame, or Protocol.
  base::Task<TransportResult<protocol::WireMessage>> recv_message();
  // The sequence numbers of a service stream are the caller's.
  base::Task<TransportResult<void>> send_message(const protocol::WireMessage& msg,
                                                 std::uint64_t seq);
};

// The QUIC form: open a bidirectional stream, give it the channel's priority and write the
// channel byte (failures QuicConnection, QuicWrite); accept the peer's next one and read its
// channel byte (failures QuicConnection, QuicReadExact, Protocol for a byte above 5, after which
// the stream is dropped and the next accept works normally).
base::Task<TransportResult<ServiceStream>> open_quic_service_stream(const QuicConnection& conn,
                                                                    protocol::ChannelId channel);
base::Task<TransportResult<ServiceStream>> accept_quic_service_stream(const QuicConnection& conn);

}  // namespace tarnwick::transport
