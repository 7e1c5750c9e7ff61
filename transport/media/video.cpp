/*
 * Moves whole video frames over a connection by one of three routes: through the TCP mux, as FEC
 * shards in QUIC datagrams, or on one unidirectional QUIC stream per frame. The sender encodes a
 * frame once under a media sequence number and then picks the route; a key frame sent as shards
 * may also go out as a stream copy. The receiver merges stream frames and shards behind one event
 * count and drops sequence numbers it has already seen, so a frame that comes both ways is
 * delivered once. Counters, the in-flight slot and the stream queue are held by shared pointers
 * because detached tasks use them after the call that started them.
 */
#include "transport/media/video.hpp"

#include <algorithm>
#include <limits>

#include "protocol/message.hpp"
#include "transport/mux/tcp_mux.hpp"
#include "transport/session/connection.hpp"
#include "transport/session/connection_quic.hpp"
#include "transport/session/service_stream.hpp"

namespace tarnwick::transport {

namespace asio = boost::asio;
using protocol::WireFrame;

// --- plain rules

std::size_t video_shard_room(std::size_t max_datagram_size) {
  // A datagram smaller than the overhead gives 0; the plain subtraction would wrap to a huge room.
  return max_datagram_size < kVideoDatagramOverhead ? 0
                                                    : max_datagram_size - kVideoDatagramOverhead;
}

// The frame must fit into max_data_shards shards of `room` bytes. If a room of 1000 passes the
// minimum, 32 shards take a frame of 32000 bytes but not one of 32001.
bool video_goes_by_fec(std::size_t frame_len, std::size_t room, std::uint64_t max_data_shards) {
  if (room < kMinVideoShardRoom) return false;
  // Wide product: the shard count is a configuration value of any size.
  return static_cast<unsigned __int128>(frame_len) <=
         static_cast<unsigned __int128>(max_data_shards) * room;
}

bool wants_keyframe_copy(const KeyframeCopyInputs& in) {
  if (!in.is_keyframe) return false;
  // Frame 0 on a slow path gets its copy whatever its size and the measured loss. Other key frames
  // need both enough loss and a small enough size.
  if (in.frame_id == 0 && in.rtt_ms >= kKeyframeCopyMinRttMs) return true;
  return in.loss_pct >= in.loss_threshold_pct && in.frame_len <= kKeyframeCopyMaxBytes;
}

// Splits n parity shards into consecutive half-open ranges. The sender sleeps before each group,
// so the delays add up: n = 5 gives shard 0 at 3 ms, shards 1 and 2 at 8 ms, and shards 3 and 4 at
// 14 ms.
std::vector<ParityGroup> parity_pacing_groups(std::size_t n) {
  using std::chrono::milliseconds;
  if (n < 2) return {};
  // Cutting n = 2 into thirds would leave the first group empty, so small counts are split by
  // hand.
  if (n <= 3) return {{milliseconds(3), 0, 1}, {milliseconds(6), 1, n}};
  const std::size_t a = n / 3;
  const std::size_t b = 2 * n / 3;
  return {{milliseconds(3), 0, a}, {milliseconds(5), a, b}, {milliseconds(6), b, n}};
}

TransportResult<base::SharedBytes> encode_video_frame(const protocol::VideoFrameMeta& meta,
                                                      base::ByteView encoded, std::uint64_t seq) {
  // The bytes WireMessage::to_wire_frame gives for a video message, without copying the picture
  // into a message first.
  base::Bytes payload = protocol::encode_media_payload(protocol::kMediaKindVideo,
                                                       protocol::json::write(meta), encoded);
  const std::uint8_t flags =
      meta.is_keyframe ? (protocol::kFlagMedia | protocol::kFlagKeyframe) : protocol::kFlagMedia;
  auto frame = WireFrame::create(protocol::ChannelId::Video, flags, seq, std::move(payload));
  if (!frame) return std::unexpected(TransportError(frame.error()));
  return frame->encode();
}

// Runs the prune at most once per interval. `last` moves only when a prune really ran, and the
// caller must hold the locks that guard both `last` and the reassembler.
bool prune_if_due(FecBlockReassembler& reassembler, FecBlockReassembler::Clock::time_point& last,
                  FecBlockReassembler::Clock::time_point now) {
  if (now - last < kVideoPruneInterval) return false;
  reassembler.prune_stale(kVideoPruneAge, now);
  last = now;
  return true;
}

// --- in-flight slot

void InflightVideoSlot::preempt_older(std::uint64_t frame_id) {
  // Declared outside the locked block so that the reset happens after the mutex is released.
  QuicSendStream old;
  {
    std::lock_guard lock(mutex_);
    // Only a strictly older frame is cut. An equal id stays, so sending a frame does not reset
    // another stream of that same frame.
    if (!slot_ || slot_->first >= frame_id) return;
    old = std::move(slot_->second);
    slot_.reset();
  }
  (void)old.reset(kVideoStreamResetCode);
}

// Keeps the stream of the newest frame and resets the one that loses. With frame 8 in the slot,
// recording 7 resets 7, while recording 9 resets 8 and stores 9.
void InflightVideoSlot::record(std::uint64_t frame_id, QuicSendStream stream) {
  QuicSendStream cut;  // reset outside the lock
  {
    std::lock_guard lock(mutex_);
    if (!slot_) {
      slot_.emplace(frame_id, std::move(stream));
      return;
    }
    if (slot_->first > frame_id) {
      cut = std::move(stream);
    } else if (slot_->first == frame_id) {
      // The same frame again (a copy and its stream): the older handle is released as it is.
      slot_->second = std::move(stream);
      return;
    } else {
      cut = std::move(slot_->second);
      slot_.emplace(frame_id, std::move(stream));
    }
  }
  (void)cut.reset(kVideoStreamResetCode);
}

std::optional<std::uint64_t> InflightVideoSlot::frame_id() const {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->first;
}

// --- per-connection state

VideoPath::~VideoPath() {
  // Lets a stream reader that waits for room end (it holds the QUIC connection otherwise).
  if (stream_frames) stream_frames->close();
}

// The counters are read one after another, so the result is not a single consistent moment while
// tasks are running.
VideoCounters VideoPath::counters() const {
  const AtomicCounters& c = *stats;
  VideoCounters out;
  out.fec_frames = c.fec_frames;
  out.stream_frames = c.stream_frames;
  out.stream_fallbacks = c.stream_fallbacks;
  out.keyframe_copies = c.keyframe_copies;
  out.skipped_copies = c.skipped_copies;
  out.unpaced_parity = c.unpaced_parity;
  out.running_tasks = c.parity_tasks + c.copy_tasks;
  out.mux_frames = c.mux_frames;
  out.frames_from_shards = c.frames_from_shards;
  out.frames_from_streams = c.frames_from_streams;
  out.duplicate_frames = c.duplicate_frames;
  out.dropped_shards = c.dropped_shards;
  out.dropped_blocks = c.dropped_blocks;
  out.dropped_streams = c.dropped_streams;
  out.dropped_packets = c.dropped_packets;
  return out;
}

namespace {

// --- sending

// A place among at most `limit` running tasks counted by `running`, given back on destruction.
class TaskPlace {
 public:
  TaskPlace(std::shared_ptr<VideoPath::AtomicCounters> stats, std::atomic<std::size_t>& running,
            std::size_t limit)
      : stats_(std::move(stats)), running_(&running) {
    std::size_t n = running_->load();
    // Claims a place by compare-and-swap, so senders racing each other cannot push the count above
    // the limit. A failed exchange reloads n, and the limit is then tested again.
    while (n < limit && !running_->compare_exchange_weak(n, n + 1)) {
    }
    // A null pointer marks that no place was obtained, and the destructor then gives nothing back.
    if (n >= limit) running_ = nullptr;
  }
  // The source is left without a place, so one claim is returned once however often the object is
  // moved into a task.
  TaskPlace(TaskPlace&& o) noexcept
      : stats_(std::move(o.stats_)), running_(std::exchange(o.running_, nullptr)) {}
  TaskPlace(const TaskPlace&) = delete;
  TaskPlace& operator=(const TaskPlace&) = delete;
  TaskPlace& operator=(TaskPlace&&) = delete;
  ~TaskPlace() {
    if (running_ != nullptr) running_->fetch_sub(1);
  }
  explicit operator bool() const { return running_ != nullptr; }

 private:
  std::shared_ptr<VideoPath::AtomicCounters> stats_;  // keeps `running` alive
  std::atomic<std::size_t>* running_;
};

// The place is a parameter and lives in the coroutine frame, so it is held through the sleeps and
// given back on each way out, including the early return.
base::Task<void> send_paced_parity(std::shared_ptr<SessionLink> link,
                                   std::vector<base::SharedBytes> parity, TaskPlace place) {
  (void)place;
  for (const ParityGroup& g : parity_pacing_groups(parity.size())) {
    co_await base::sleep_for(g.delay);
    for (std::size_t i = g.begin; i < g.end; ++i) {
      // Parity is only a spare, so the first refusal ends the task and the remaining shards are
      // dropped.
      if (!link->send_datagram(parity[i])) co_return;
    }
  }
}

// Runs detached after the shards have gone out, so its failures are not reported to the sender. It
// holds its own connection handle and slot pointer because the call that started it may have
// returned.
base::Task<void> send_keyframe_copy(QuicConnection quic, std::shared_ptr<InflightVideoSlot> slot,
                                    std::uint64_t frame_id, base::SharedBytes frame,
                                    TaskPlace place) {
  (void)place;
  auto stream = co_await quic.open_uni();
  if (!stream) co_return;
  (void)stream->set_priority(kKeyframeCopyPriority);
  // A partly written frame is of no use, and the reset tells the receiver to give up on it.
  if (!co_await stream->write_all(frame)) {
    (void)stream->reset(kVideoStreamResetCode);
    co_return;
  }
  (void)stream->finish();
  // Finishing marks the end of the data, but delivery may still be under way. From here on, a
  // newer frame can find the stream in the slot and reset it.
  slot->record(frame_id, std::move(*stream));
}

// The datagram refusals after which a frame still has a way: the stream path.
bool stream_path_can_take_over(const TransportError& e) {
  // Other datagram refusals, such as one about size, say nothing against a stream. A lost
  // connection, or an error that is not a datagram error, is passed up instead.
  const QuicDatagramError* d = e.quic_datagram_error();
  return d != nullptr && d->reason != QuicDatagramError::Reason::connection_lost;
}

// The raw pointers are borrowed and must stay valid for the call to send_fec_block, which does not
// suspend. The link is shared because the paced parity task keeps it longer.
struct FecPlan {
  std::shared_ptr<SessionLink> link;
  VideoPath* video = nullptr;
  Locked<AdaptiveFecController>* controller = nullptr;
  const KeloBeamConfig* config = nullptr;
  std::size_t max_datagram = 0;
  std::size_t room = 0;
  std::uint64_t frame_id = 0;
  bool is_keyframe = false;
};

// Data shards now, parity at once or paced. False when the frame must go by stream instead.
TransportResult<bool> send_fec_block(const FecPlan& plan, const base::SharedBytes& frame,
                                     const asio::any_io_executor& ex) {
  const FecParams params = plan.controller->with([&](AdaptiveFecController& c) {
    return c.select_params(frame.size(), plan.room, plan.is_keyframe);
  });
  const std::size_t k = params.data_shards;
  const std::size_t m = params.parity_shards;
  // The controller caps k below the configured shard count, so a frame near that count can need
  // shards larger than a datagram. Such a frame takes the stream path before a block number is
  // used: a skipped number would read as a whole lost block at the receiver.
  const std::size_t shard_len = std::max<std::size_t>((frame.size() + k - 1) / k, 1);
  // With k = 32, a frame of 40000 bytes needs shards of 1250 bytes. If the room is 1000, the block
  // is turned down here, before anything has been sent.
  if (shard_len + kVideoDatagramOverhead > plan.max_datagram) return false;

  std::optional<ReedSolomonCodec> codec;
  {
    // The cache keeps the codec for the last pair of shard counts. The codec is copied out, so
    // encoding runs without the lock, and a change of k or m replaces the entry.
    std::lock_guard lock(plan.video->codec_mutex);
    auto& cache = plan.video->codec_cache;
    if (cache && cache->data_shards() == k && cache->parity_shards() == m) {
      codec = *cache;
    } else {
      TW_TRY_ASSIGN(ReedSolomonCodec fresh, ReedSolomonCodec::create(k, m));
      cache = fresh;
      codec = std::move(fresh);
    }
  }
  const std::uint32_t block = plan.video->block_seq.fetch_add(1);
  TW_TRY_ASSIGN(std::vector<FecShard> shards,
                codec->encode_payload(block, plan.frame_id, plan.is_keyframe, frame));

  for (std::size_t i = 0; i < k; ++i) {
    auto sent = plan.link->send_datagram(
        base::SharedBytes(shards[i].encode_with_prefix(kVideoShardPrefix)));
    if (!sent) {
      // Shards already sent are left as they are. The stream carries the same encoded frame with
      // the same sequence number, so the receiver can still recognise a duplicate.
      if (stream_path_can_take_over(sent.error())) return false;
      return std::unexpected(std::move(sent).error());
    }
  }
  if (m > 0) {
    std::vector<base::SharedBytes> parity;
    parity.reserve(m);
    for (std::size_t i = k; i < k + m; ++i) {
      parity.emplace_back(shards[i].encode_with_prefix(kVideoShardPrefix));
    }
    std::optional<TaskPlace> place;
    // A single parity shard has no pacing groups and goes out at once. The same happens when too
    // many pacing tasks are running, which is counted.
    if (m > 1 && plan.config->paced_parity) {
      place.emplace(plan.video->stats, plan.video->stats->parity_tasks, kMaxParityPacingTasks);
      if (!*place) ++plan.video->stats->unpaced_parity;
    }
    if (place && *place) {
      asio::co_spawn(ex, send_paced_parity(plan.link, std::move(parity), std::move(*place)),
                     asio::detached);
    } else {
      // The data shards are already out, so a refused parity shard does not fail the frame.
      for (auto& p : parity) (void)plan.link->send_datagram(std::move(p));
    }
  }
  return true;
}

base::Task<TransportResult<void>> send_on_stream(QuicParts* quic, VideoPath& video,
                                                 std::uint64_t frame_id, bool is_keyframe,
                                                 base::SharedBytes frame) {
  // Older video is cut before the new stream is opened, so the two do not compete while this frame
  // is being written.
  video.inflight->preempt_older(frame_id);
  if (quic == nullptr) {
    co_return std::unexpected(
        TransportError::channel_closed("video streams need a QUIC connection"));
  }
  TW_CO_TRY_ASSIGN(QuicSendStream stream, co_await quic->quic().open_uni());
  (void)stream.set_priority(is_keyframe ? kKeyframeStreamPriority : kVideoStreamPriority);
  auto written = co_await stream.write_all(frame);
  if (!written) {
    (void)stream.reset(kVideoStreamResetCode);
    co_return std::unexpected(std::move(written).error());
  }
  (void)stream.finish();
  // Recorded after the write has ended, so the next newer frame can reset whatever has not been
  // delivered yet.
  video.inflight->record(frame_id, std::move(stream));
  ++video.stats->stream_frames;
  co_return TransportResult<void>{};
}

// --- the stream reader

// Whole frames off incoming unidirectional streams, one stream at a time; the accept failure
// that ends it is the last item.
base::Task<void> run_video_stream_reader(QuicConnection quic,
                                         std::shared_ptr<VideoPath::StreamFrameQueue> out,
                                         std::shared_ptr<VideoPath::AtomicCounters> stats) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await quic.accept_uni();
    if (!accepted) {
      (void)co_await out->push(std::unexpected(std::move(accepted).error()));
      break;
    }
    // Reads the header, refuses payloads above 16 MiB, and grows the buffer with what arrives.
    ServiceRecvStream recv = ServiceRecvStream::quic(std::move(*accepted), ex);
    // Streams are read one after another, so a slow one delays those behind it until it ends or is
    // reset.
    auto frame = co_await recv_service_frame(recv);
    if (!frame) {
      ++stats->dropped_streams;  // reset by a newer frame, cut short, or malformed
      continue;
    }
    // The push waits while the queue is full, which holds back further accepts. It fails once the
    // queue is closed, as the VideoPath destructor does, and that ends this task.
    if (!co_await out->push(std::move(frame))) break;
  }
  out->close();
}

}  // namespace

// --- receiving

bool first_video_sighting(VideoPath& video, std::uint64_t seq) {
  std::lock_guard lock(video.dedup_mutex);
  return video.dedup.insert_if_new(seq);
}

// An empty result covers each case without a new frame: a refused shard, a block still collecting,
// a payload that does not decode, or a duplicate. The caller simply goes on to the next datagram.
std::optional<WireFrame> take_video_shard(VideoPath& video,
                                          Locked<FecBlockReassembler>& reassembler,
                                          base::ByteView body) {
  auto shard = FecShard::decode(body);
  if (!shard) {
    ++video.stats->dropped_shards;
    return std::nullopt;
  }
  bool accepted = false;
  std::optional<CompletedFecBlock> done;
  reassembler.with([&](FecBlockReassembler& r) {
    const auto now = FecBlockReassembler::Clock::now();
    auto pushed = r.push_shard(*shard, now);
    // A refused shard leaves `accepted` false and also skips the prune.
    if (!pushed) return;
    accepted = true;
    {
      // Taken inside the reassembler's lock; code that needs both must keep this order.
      std::lock_guard lock(video.prune_mutex);
      prune_if_due(r, video.last_prune, now);
    }
    done = std::move(*pushed);
  });
  if (!accepted) {
    ++video.stats->dropped_shards;
    return std::nullopt;
  }
  if (!done) return std::nullopt;
  auto frame = WireFrame::decode(done->payload);
  if (!frame) {
    ++video.stats->dropped_blocks;
    return std::nullopt;
  }
  // The sequence number is marked only after the frame has decoded, so a damaged block does not
  // block the stream copy of the same frame.
  if (!first_video_sighting(video, frame->sequence())) {
    ++video.stats->duplicate_frames;
    return std::nullopt;
  }
  ++video.stats->frames_from_shards;
  return std::move(*frame);
}

// --- the connection's operations

base::Task<TransportResult<void>> KeloBeamConnection::send_video_frame(
    protocol::VideoFrameMeta meta, base::SharedBytes encoded) {
  // A local owner keeps the video state alive across the suspensions below.
  const std::shared_ptr<VideoPath> video = video_;
  const std::uint64_t seq = media_seq_.fetch_add(1);
  TW_CO_TRY_ASSIGN(base::SharedBytes frame, encode_video_frame(meta, encoded, seq));
  // The wire frame now holds the picture, so this reference is let go before the waits.
  encoded = {};
  const std::uint64_t frame_id = meta.frame_id;
  const bool is_keyframe = meta.is_keyframe;

  if (TcpMuxSession* mux = link_->tcp_mux()) {
    TW_CO_TRY(mux->send_video_bytes(std::move(frame)));
    ++video->stats->mux_frames;
    co_return TransportResult<void>{};
  }

  const float loss = refresh_closed_loop_loss();
  // The smaller of the link's own size and the configured limit counts; the limit is SIZE_MAX when
  // none is set.
  const std::size_t max_datagram =
      std::min(link_->max_datagram_size(), video->datagram_limit.load());
  const std::size_t room = video_shard_room(max_datagram);
  if (video_goes_by_fec(frame.size(), room, config_.fec_max_data_shards)) {
    const auto ex = co_await asio::this_coro::executor;
    const FecPlan plan{link_,    video.get(),  loss_.fec_controller.get(),
                       &config_, max_datagram, room,
                       frame_id, is_keyframe};
    TW_CO_TRY_ASSIGN(const bool sent, send_fec_block(plan, frame, ex));
    if (sent) {
      ++video->stats->fec_frames;
      QuicParts* quic = quic_parts();
      // Without path statistics the round trip counts as 0, and a key frame then normally gets a
      // copy only through the loss rule.
      const auto path = link_->path_stats();
      const double rtt_ms =
          path ? std::chrono::duration<double, std::milli>(path->smoothed_rtt).count() : 0.0;
      if (quic != nullptr && wants_keyframe_copy({frame_id, is_keyframe, rtt_ms, loss,
                                                  config_.keyframe_copy_loss_pct, frame.size()})) {
        preempt_older_video_uni(frame_id);
        // When the copy limit is reached the copy is skipped and counted, and the send still
        // succeeds because the shards are already out.
        TaskPlace place(video->stats, video->stats->copy_tasks, kMaxKeyframeCopyTasks);
        if (place) {
          ++video->stats->keyframe_copies;
          asio::co_spawn(
              ex,
              send_keyframe_copy(quic->quic(), video->inflight, frame_id, frame, std::move(place)),
              asio::detached);
        } else {
          ++video->stats->skipped_copies;
        }
      }
      co_return TransportResult<void>{};
    }
    // Counts frames that qualified for FEC and were then turned down, not those that went straight
    // to a stream.
    ++video->stats->stream_fallbacks;
  }
  co_return co_await send_on_stream(quic_parts(), *video, frame_id, is_keyframe, std::move(frame));
}

base::Task<TransportResult<WireFrame>> KeloBeamConnection::recv_video_frame() {
  const std::shared_ptr<VideoPath> video = video_;
  // One receive runs at a time, which also protects the lazy start of the stream reader and the
  // stored stream error.
  auto guard = co_await video->rx.lock();

  if (TcpMuxSession* mux = link_->tcp_mux()) {
    for (;;) {
      auto body = co_await mux->recv_video();
      if (!body) {
        co_return std::unexpected(TransportError::channel_closed("TCP-443 video channel closed"));
      }
      auto frame = WireFrame::decode(*body);
      if (!frame) {
        ++video->stats->dropped_packets;
        continue;
      }
      if (!first_video_sighting(*video, frame->sequence())) {
        ++video->stats->duplicate_frames;
        continue;
      }
      co_return std::move(*frame);
    }
  }

  QuicParts* quic = quic_parts();
  if (quic == nullptr) {
    co_return std::unexpected(
        TransportError::channel_closed("video needs a QUIC or TCP-443 connection"));
  }
  const auto& shards = quic->video_shards();
  if (!video->stream_frames) {
    // Shares the shard receiver's event count: one wait covers both sources.
    video->stream_frames =
        std::make_shared<VideoPath::StreamFrameQueue>(kVideoStreamFrameCapacity, shards->ready());
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_video_stream_reader(quic->quic(), video->stream_frames, video->stats),
                   asio::detached);
  }
  for (;;) {
    // Read before the queues are polled. An item that arrives between the polls and the wait
    // changes the epoch, so the wait returns at once and no wakeup is lost.
    const std::uint64_t seen = shards->ready()->epoch();
    // Whole stream frames are few: taking them first never starves the shards.
    if (auto item = video->stream_frames->try_pop()) {
      if (!*item) {
        // The reader delivers its error only once. It is kept so that later calls, which find the
        // queue drained, return the same error.
        video->stream_error = item->error();
        co_return std::unexpected(std::move(*item).error());
      }
      if (first_video_sighting(*video, (*item)->sequence())) {
        ++video->stats->frames_from_streams;
        co_return std::move(**item);
      }
      ++video->stats->duplicate_frames;
      continue;
    }
    if (auto body = shards->try_pop()) {
      if (auto frame = take_video_shard(*video, *loss_.fec_reassembler, *body)) {
        co_return std::move(*frame);
      }
      continue;
    }
    if (shards->drained()) {
      co_return std::unexpected(TransportError::channel_closed("video datagram channel closed"));
    }
    // Shards left in the datagram queue are used up first, so an ended stream side does not hide
    // frames that can still complete.
    if (video->stream_frames->drained()) {
      co_return std::unexpected(
          video->stream_error.value_or(TransportError(QuicConnectionError::from_lib_error(0))));
    }
    co_await shards->ready()->wait(seen);
  }
}

void KeloBeamConnection::preempt_older_video_uni(std::uint64_t frame_id) {
  video_->inflight->preempt_older(frame_id);
}

void KeloBeamConnection::record_inflight_video_uni(std::uint64_t frame_id, QuicSendStream stream) {
  video_->inflight->record(frame_id, std::move(stream));
}

VideoCounters KeloBeamConnection::video_counters() const { return video_->counters(); }

// Takes effect from the next frame. No value removes the limit, and one below the datagram
// overhead leaves no room for shards.
void KeloBeamConnection::set_video_datagram_limit(std::optional<std::size_t> limit) {
  video_->datagram_limit = limit.value_or(SIZE_MAX);
}

}  // namespace tarnwick::transport
