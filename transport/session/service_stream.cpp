/*
 * Moves bytes and wire frames over the two halves of a service stream, each of which forwards to a
 * backend it owns. Errors pass through read and write_all in the backend's own type; the frame
 * helpers turn stream failures into I/O errors, and the Asio adapters turn them into error codes.
 * Opening and accepting mirror each other: one channel byte crosses first, then both ends set the
 * same channel-derived priority. Frames follow with no marker between them, so a reader must
 * consume each one completely before starting the next.
 */
#include "transport/session/service_stream.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <string>

#include "transport/quic/quic.hpp"
#include "transport/session/session_wire.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using protocol::ChannelId;
using protocol::WireFrame;

namespace {

class QuicSendBackend final : public ServiceSendBackend {
 public:
  explicit QuicSendBackend(QuicSendStream s) : s_(std::move(s)) {}
  TransportResult<void> set_priority(std::int32_t priority) override {
    return s_.set_priority(priority);
  }
  TransportResult<void> finish() override { return s_.finish(); }
  TransportResult<void> abandon() override { return s_.reset(0); }
  base::Task<TransportResult<void>> write_all(base::ByteView data) override {
    co_return co_await s_.write_all(data);
  }
  // An empty stream handle has no executor to report, so the handle is tested before executor() is
  // called on it.
  std::optional<asio::any_io_executor> home() const override {
    if (!s_) return std::nullopt;
    return s_.executor();
  }

 private:
  QuicSendStream s_;
};

class QuicRecvBackend final : public ServiceRecvBackend {
 public:
  explicit QuicRecvBackend(QuicRecvStream s) : s_(std::move(s)) {}
  base::Task<TransportResult<std::optional<std::size_t>>> read(
      std::span<std::uint8_t> buf) override {
    co_return co_await s_.read(buf);
  }
  std::optional<asio::any_io_executor> home() const override {
    if (!s_) return std::nullopt;
    return s_.executor();
  }

 private:
  QuicRecvStream s_;
};

// Serves reads from chunk_ and goes to inner_ only when nothing is left there. If one inner read
// brings 118 bytes, an 18-byte header read moves begin_ to 18, and a 100-byte payload read then
// empties the chunk without touching inner_ again.
class ChunkedRecvBackend final : public ServiceRecvBackend {
 public:
  static constexpr std::size_t kChunk = 16 * 1024;

  explicit ChunkedRecvBackend(std::unique_ptr<ServiceRecvBackend> inner)
      : inner_(std::move(inner)) {}
  base::Task<TransportResult<std::optional<std::size_t>>> read(
      std::span<std::uint8_t> buf) override {
    // Both the refill and the direct read wait for an empty chunk: reading from inner_ while bytes
    // are still buffered would overwrite them or hand out later bytes first.
    if (begin_ == end_) {
      if (buf.size() >= kChunk) co_return co_await inner_->read(buf);
      auto r = co_await inner_->read(std::span<std::uint8_t>(chunk_));
      // An error, the end or a zero-byte read goes to the caller with begin_ and end_ untouched,
      // so the chunk still counts as empty and the next call asks inner_ again.
      if (!r || !*r || **r == 0) co_return r;
      begin_ = 0;
      end_ = **r;
    }
    // May return less than asked: with 30 bytes buffered, a request for 100 gets 30 and does not
    // wait for more. Callers that need an exact count loop.
    const std::size_t n = std::min(buf.size(), end_ - begin_);
    std::copy_n(chunk_.begin() + static_cast<std::ptrdiff_t>(begin_), n, buf.begin());
    begin_ += n;
    co_return std::optional<std::size_t>(n);
  }
  std::optional<asio::any_io_executor> home() const override { return inner_->home(); }
  // The limit covers what waits unread in inner_; bytes already copied into chunk_ count as read
  // there.
  bool limit_unread(std::uint64_t limit, std::function<void()> on_overrun) override {
    return inner_->limit_unread(limit, std::move(on_overrun));
  }

 private:
  std::unique_ptr<ServiceRecvBackend> inner_;
  std::array<std::uint8_t, kChunk> chunk_{};
  // The unread bytes are chunk_[begin_, end_); equal values mean empty, whatever the position.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The error for a half with no backend, which is one default-constructed or moved from.
TransportError not_open() {
  return TransportError(IoError(std::make_error_code(std::errc::not_connected), "stream not open"));
}

// Frame I/O reports every failure of the stream as an I/O error, keeping the form's text.
TransportError as_io(const TransportError& e) {
  if (e.io_error() != nullptr) return e;
  const boost::system::error_code ec = to_stream_error_code(e);
  return TransportError(IoError(std::error_code(ec.value(), std::generic_category()), e.message()));
}

// Bounds how far a payload buffer may run ahead of the bytes that have arrived.
constexpr std::size_t kPayloadReadChunk = 64 * 1024;

// Fills buf completely or fails. Each pass asks only for the missing part, which is never empty
// inside the loop, and ServiceRecvStream::read reports a zero-byte read as the end, so each pass
// adds bytes or leaves.
base::Task<TransportResult<void>> read_exact_io(ServiceRecvStream& recv,
                                                std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await recv.read(buf.subspan(got));
    if (!r) co_return std::unexpected(as_io(r.error()));
    if (!*r) {
      co_return std::unexpected(
          TransportError(IoError::other("stream ended after " + std::to_string(got) + " of " +
                                        std::to_string(buf.size()) + " bytes")));
    }
    got += **r;
  }
  co_return TransportResult<void>{};
}

}  // namespace

// An I/O error keeps its own number. A reset by the peer becomes connection_reset and a stopped
// write broken_pipe, which keeps the peer's deliberate endings apart from other QUIC stream and
// connection failures, reported as connection_aborted. Whatever remains is io_error.
boost::system::error_code to_stream_error_code(const TransportError& e) {
  namespace errc = boost::system::errc;
  if (const auto* io = e.io_error()) {
    return boost::system::error_code(io->code.value(), boost::system::generic_category());
  }
  if (const auto* r = e.quic_read_error()) {
    return r->reason == QuicReadError::Reason::reset ? asio::error::connection_reset
                                                     : asio::error::connection_aborted;
  }
  if (const auto* w = e.quic_write_error()) {
    return w->reason == QuicWriteError::Reason::stopped ? asio::error::broken_pipe
                                                        : asio::error::connection_aborted;
  }
  if (e.kind() == TransportError::Kind::quic_connection) return asio::error::connection_aborted;
  return errc::make_error_code(errc::io_error);
}

// ex is where the Asio adapter operations run; it may differ from the executor home_executor()
// reports, which comes from the stream itself.
ServiceSendStream ServiceSendStream::quic(QuicSendStream stream, executor_type ex) {
  return ServiceSendStream(std::make_unique<QuicSendBackend>(std::move(stream)), std::move(ex));
}

TransportResult<void> ServiceSendStream::set_priority(std::int32_t priority) {
  if (!backend_) return std::unexpected(not_open());
  TW_TRY(backend_->set_priority(priority));
  // Reached only once the backend has accepted the value, so after a failure priority() still
  // gives the previous one.
  priority_ = priority;
  return {};
}

TransportResult<void> ServiceSendStream::finish() {
  if (!backend_) return std::unexpected(not_open());
  return backend_->finish();
}

TransportResult<void> ServiceSendStream::abandon() {
  if (!backend_) return std::unexpected(not_open());
  return backend_->abandon();
}

base::Task<TransportResult<void>> ServiceSendStream::write_all(base::ByteView data) {
  if (!backend_) co_return std::unexpected(not_open());
  co_return co_await backend_->write_all(data);
}

std::optional<ServiceSendStream::executor_type> ServiceSendStream::home_executor() const {
  if (!backend_) return std::nullopt;
  return backend_->home();
}

// The operation started by async_write_some holds a pointer to this half, so the half must neither
// move nor be destroyed before it completes. A failure reports 0 bytes even if some went out,
// because write_all gives no partial count.
base::Task<StreamIoOutcome> ServiceSendStream::write_some_op(asio::const_buffer buf) {
  if (buf.size() == 0) co_return StreamIoOutcome{};
  auto r =
      co_await write_all(base::ByteView(static_cast<const std::uint8_t*>(buf.data()), buf.size()));
  if (!r) co_return StreamIoOutcome{to_stream_error_code(r.error()), 0};
  co_return StreamIoOutcome{{}, buf.size()};
}

ServiceRecvStream ServiceRecvStream::quic(QuicRecvStream stream, executor_type ex) {
  return ServiceRecvStream(std::make_unique<QuicRecvBackend>(std::move(stream)), std::move(ex));
}

ServiceRecvStream ServiceRecvStream::quic_chunked(QuicRecvStream stream, executor_type ex) {
  return ServiceRecvStream(
      chunked_recv_backend(std::make_unique<QuicRecvBackend>(std::move(stream))), std::move(ex));
}

std::unique_ptr<ServiceRecvBackend> chunked_recv_backend(
    std::unique_ptr<ServiceRecvBackend> inner) {
  return std::make_unique<ChunkedRecvBackend>(std::move(inner));
}

base::Task<TransportResult<std::optional<std::size_t>>> ServiceRecvStream::read(
    std::span<std::uint8_t> buf) {
  if (!backend_) co_return std::unexpected(not_open());
  // Answered here because a zero from the backend is taken as the end below; an empty buffer must
  // yield 0, not a false end of stream.
  if (buf.empty()) co_return std::optional<std::size_t>(0);
  auto r = co_await backend_->read(buf);
  if (r && *r && **r == 0) co_return std::optional<std::size_t>();
  co_return r;
}

std::optional<ServiceRecvStream::executor_type> ServiceRecvStream::home_executor() const {
  if (!backend_) return std::nullopt;
  return backend_->home();
}

bool ServiceRecvStream::limit_unread(std::uint64_t limit, std::function<void()> on_overrun) {
  return backend_ && backend_->limit_unread(limit, std::move(on_overrun));
}

base::Task<StreamIoOutcome> ServiceRecvStream::read_some_op(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return StreamIoOutcome{};
  auto r =
      co_await read(std::span<std::uint8_t>(static_cast<std::uint8_t*>(buf.data()), buf.size()));
  if (!r) co_return StreamIoOutcome{to_stream_error_code(r.error()), 0};
  // Asio readers expect the end as an error code, so nullopt becomes eof here and success always
  // carries at least one byte.
  if (!*r) co_return StreamIoOutcome{asio::error::eof, 0};
  co_return StreamIoOutcome{{}, **r};
}

base::Task<TransportResult<WireFrame>> recv_service_frame(ServiceRecvStream& recv) {
  co_return co_await recv_service_frame(recv, [] { return WireFrame::kMaxPayload; });
}

// Reads the header, checks its length, then collects the payload. After a failure the stream may
// stand in the middle of a frame (a refused payload is left unread), so no further frame can be
// read from it.
base::Task<TransportResult<WireFrame>> recv_service_frame(
    ServiceRecvStream& recv, std::function<std::uint32_t()> max_payload) {
  std::array<std::uint8_t, WireFrame::kHeaderLen> header{};
  TW_CO_TRY(co_await read_exact_io(recv, header));
  auto h = WireFrame::decode_header(header);
  if (!h) co_return std::unexpected(TransportError(h.error()));
  // The callback can only tighten the bound: a larger answer is cut to kMaxPayload. A payload of
  // exactly the limit passes.
  const std::uint32_t limit = std::min(max_payload(), WireFrame::kMaxPayload);
  if (h->payload_len > limit) {
    co_return std::unexpected(
        TransportError(protocol::ProtocolError::payload_too_large(h->payload_len, limit)));
  }
  // The buffer grows with the bytes that arrive, not with what the header promises: a peer's
  // headers alone must not commit memory.
  base::Bytes payload;
  // payload.size() equals the bytes received at the top of each pass. For a 150000-byte payload
  // the first pass makes room for 65536; if 1000 arrive, the buffer shrinks to 1000 and the next
  // pass asks for 65536 more. An empty payload skips the loop, so it needs no read past the
  // header.
  while (payload.size() < h->payload_len) {
    const std::size_t got = payload.size();
    payload.resize(got + std::min<std::size_t>(h->payload_len - got, kPayloadReadChunk));
    auto r = co_await recv.read(std::span<std::uint8_t>(payload).subspan(got));
    if (!r) co_return std::unexpected(as_io(r.error()));
    if (!*r) {
      co_return std::unexpected(TransportError(
          IoError::other("stream ended after " + std::to_string(got) + " of " +
                         std::to_string(h->payload_len) + " payload bytes")));
    }
    // Cuts off the room that was not filled; without this the loop would count unreceived bytes as
    // payload.
    payload.resize(got + **r);
  }
  auto frame = WireFrame::create(h->channel, h->flags, h->sequence, std::move(payload));
  if (!frame) co_return std::unexpected(TransportError(frame.error()));
  co_return std::move(*frame);
}

base::Task<TransportResult<void>> send_service_frame(ServiceSendStream& send,
                                                     const WireFrame& frame) {
  // write_all takes only a view, so this local keeps the encoded bytes alive until the write has
  // finished.
  const base::SharedBytes bytes = frame.encode();
  auto r = co_await send.write_all(bytes);
  if (!r) co_return std::unexpected(as_io(r.error()));
  co_return TransportResult<void>{};
}

// The whole frame is consumed before it is converted, so when only the conversion fails the stream
// stands at the start of the next frame.
base::Task<TransportResult<protocol::WireMessage>> ServiceStream::recv_message() {
  TW_CO_TRY_ASSIGN(WireFrame frame, co_await recv_service_frame(recv));
  auto msg = protocol::WireMessage::from_wire_frame(frame);
  if (!msg) co_return std::unexpected(TransportError(msg.error()));
  co_return std::move(*msg);
}

// A message that cannot become a frame fails before anything is written, leaving the stream
// usable.
base::Task<TransportResult<void>> ServiceStream::send_message(const protocol::WireMessage& msg,
                                                              std::uint64_t seq) {
  auto frame = msg.to_wire_frame(seq);
  if (!frame) co_return std::unexpected(TransportError(frame.error()));
  co_return co_await send_service_frame(send, *frame);
}

base::Task<TransportResult<ServiceStream>> open_quic_service_stream(const QuicConnection& conn,
                                                                    ChannelId channel) {
  // The adapters of both halves run on the calling coroutine's executor.
  auto ex = co_await asio::this_coro::executor;
  TW_CO_TRY_ASSIGN(QuicBiStream bi, co_await conn.open_bi());
  ServiceStream s{ServiceSendStream::quic(std::move(bi.send), ex),
                  ServiceRecvStream::quic(std::move(bi.recv), ex), channel};
  // A closed stream also fails the header write below, which reports it.
  (void)s.send.set_priority(channel_send_priority(channel));
  // Lives in the coroutine frame, so the one-byte view stays valid while the write is suspended.
  const std::uint8_t header = static_cast<std::uint8_t>(channel);
  TW_CO_TRY(co_await s.send.write_all(base::ByteView(&header, 1)));
  co_return s;
}

base::Task<TransportResult<ServiceStream>> accept_quic_service_stream(const QuicConnection& conn) {
  auto ex = co_await asio::this_coro::executor;
  TW_CO_TRY_ASSIGN(QuicBiStream bi, co_await conn.accept_bi());
  std::uint8_t header = 0;
  // Read from the raw QUIC stream before it is wrapped, so a failure keeps its QUIC type and the
  // service's first read starts just after the channel byte.
  TW_CO_TRY(co_await bi.recv.read_exact(std::span<std::uint8_t>(&header, 1)));
  // The raw byte is checked before the cast, so no value above BulkData becomes a ChannelId;
  // returning here destroys both halves of the stream.
  if (header > static_cast<std::uint8_t>(ChannelId::BulkData)) {
    co_return std::unexpected(TransportError(protocol::ProtocolError::unknown_channel(header)));
  }
  const auto channel = static_cast<ChannelId>(header);
  ServiceStream s{ServiceSendStream::quic(std::move(bi.send), ex),
                  ServiceRecvStream::quic(std::move(bi.recv), ex), channel};
  (void)s.send.set_priority(channel_send_priority(channel));
  co_return s;
}

}  // namespace tarnwick::transport
