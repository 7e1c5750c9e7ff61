#include "transport/session/connection_quic.hpp"

#include "transport/session/session_wire.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using protocol::WireFrame;

namespace {

// Reads whole frames off the control stream until it fails; the failure is the last item. Until
// the peer is admitted a frame may hold only an admission message (the receiver then holds one).
base::Task<void> run_control_reader(ServiceRecvStream stream,
                                    std::shared_ptr<QuicParts::ControlFrameQueue> out,
                                    std::shared_ptr<QuicParts::Gate> gate) {
  const auto limit = [&gate]() -> std::uint32_t {
    return gate->admitted.load(std::memory_order_acquire) ? WireFrame::kMaxPayload
                                                          : kAdmissionMaxPayload;
  };
  for (;;) {
    auto frame = co_await recv_service_frame(stream, limit);
    const bool failed = !frame;
    if (!failed) gate->frames_read.fetch_add(1, std::memory_order_relaxed);
    // Waits while the receiver is full; false once the receiving side is gone.
    if (!co_await out->push(std::move(frame)) || failed) break;
  }
  out->close();
}

base::Task<void> run_datagram_reader(QuicConnection quic,
                                     std::shared_ptr<QuicParts::DatagramQueue> video,
                                     std::shared_ptr<QuicParts::DatagramQueue> audio_cursor,
                                     std::shared_ptr<QuicParts::DatagramQueue> control) {
  for (;;) {
    auto d = co_await quic.read_datagram();
    if (!d) break;  // the connection ended
    // Views of the received buffer; a full or closed receiver drops the datagram.
    switch (route_datagram(*d)) {
      case DatagramRoute::video_shard:
        video->try_push(d->slice(1));
        break;
      case DatagramRoute::audio_cursor:
        audio_cursor->try_push(d->slice(1));
        break;
      case DatagramRoute::control:
        control->try_push(d->slice(1));
        break;
      case DatagramRoute::drop:
        break;
    }
  }
  video->close();
  audio_cursor->close();
  control->close();
}

}  // namespace

QuicParts::QuicParts(QuicSession session, asio::any_io_executor ex)
    : quic_(std::move(session.connection)),
      control_send_(std::move(session.control_send)),
      control_frames_(std::make_shared<ControlFrameQueue>(kControlFrameCapacity, control_ready_)),
      control_datagrams_(std::make_shared<DatagramQueue>(kControlDatagramCapacity, control_ready_)),
      video_shards_(std::make_shared<DatagramQueue>(kVideoShardCapacity)),
      audio_cursor_(std::make_shared<DatagramQueue>(kAudioCursorCapacity)),
      datagram_ex_(std::move(ex)) {
  // A viewer's own connection needs no admission.
  if (quic_.is_client()) {
    gate_->admitted.store(true, std::memory_order_release);
  } else {
    control_frames_->set_capacity(1);
  }
}

std::shared_ptr<QuicParts> QuicParts::start(QuicSession session, const asio::any_io_executor& ex) {
  // A frame then costs one read of the stream rather than two (header, payload): each read is a
  // trip to the connection's strand, which on an idle machine wakes another thread.
  //
  // The control reader runs on the connection's own strand: a message is read in the turn that
  // received it, and a handshake running there too (KeloBeamConnection::own_executor) has it
  // without any thread hand-off.
  const asio::any_io_executor own = session.connection.executor();
  ServiceRecvStream control_recv =
      ServiceRecvStream::quic_chunked(std::move(session.control_recv), own);
  std::shared_ptr<QuicParts> parts(new QuicParts(std::move(session), ex));
  asio::co_spawn(own,
                 run_control_reader(std::move(control_recv), parts->control_frames_, parts->gate_),
                 asio::detached);
  if (parts->admitted()) parts->start_datagram_reader();
  return parts;
}

void QuicParts::start_datagram_reader() {
  asio::co_spawn(
      datagram_ex_,
      run_datagram_reader(quic_, video_shards_, audio_cursor_, control_datagrams_),
      asio::detached);
}

void QuicParts::mark_admitted() {
  if (gate_->admitted.exchange(true, std::memory_order_acq_rel)) return;
  // The connection first: its full window and its datagrams, then the readers that take them.
  quic_.mark_admitted();
  control_frames_->set_capacity(kControlFrameCapacity);
  start_datagram_reader();
}

QuicParts::~QuicParts() {
  control_frames_->close();
  control_datagrams_->close();
  video_shards_->close();
  audio_cursor_->close();
  quic_.close(0, {});
}

base::Task<TransportResult<void>> QuicParts::send_control_frame(base::SharedBytes frame) {
  auto guard = co_await control_send_lock_.lock();
  co_return co_await control_send_.write_all(frame);
}

base::Task<TransportResult<void>> QuicParts::send_control_frames(
    std::vector<base::SharedBytes> frames) {
  if (frames.size() == 1) co_return co_await send_control_frame(std::move(frames.front()));
  std::size_t total = 0;
  for (const auto& f : frames) total += f.size();
  base::Bytes joined;
  joined.reserve(total);
  for (const auto& f : frames) joined.insert(joined.end(), f.begin(), f.end());
  co_return co_await send_control_frame(base::SharedBytes(std::move(joined)));
}

TransportResult<void> QuicParts::send_audio_cursor_frame(base::SharedBytes frame, bool) {
  return quic_.send_datagram(prefixed_datagram(kAudioCursorPrefix, frame));
}

base::Task<TransportResult<WireFrame>> QuicParts::next_control_frame() {
  for (;;) {
    const std::uint64_t seen = control_ready_->epoch();
    // Early datagram copies first, so that later stream copies are the duplicates.
    if (auto body = control_datagrams_->try_pop()) {
      if (auto frame = WireFrame::decode(*body)) co_return std::move(*frame);
      continue;
    }
    if (auto item = control_frames_->try_pop()) co_return std::move(*item);
    if (control_frames_->drained()) {
      co_return std::unexpected(TransportError::channel_closed(
          control_datagrams_->drained() ? "control channel closed" : "control stream closed"));
    }
    co_await control_ready_->wait(seen);
  }
}

base::Task<TransportResult<base::SharedBytes>> QuicParts::next_audio_cursor_body() {
  auto body = co_await audio_cursor_->pop();
  if (!body) {
    co_return std::unexpected(
        TransportError::channel_closed("audio/cursor datagram channel closed"));
  }
  co_return std::move(*body);
}

base::Task<TransportResult<ServiceStream>> QuicParts::open_service_stream(
    protocol::ChannelId channel) {
  co_return co_await open_quic_service_stream(quic_, channel);
}

base::Task<TransportResult<ServiceStream>> QuicParts::accept_service_stream() {
  co_return co_await accept_quic_service_stream(quic_);
}

void QuicParts::close(std::string_view reason) { quic_.close(0, base::as_bytes(reason)); }

}  // namespace tarnwick::transport
