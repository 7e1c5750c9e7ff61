#pragma once
// transport/media/: video over a session connection. Frames split into datagrams or sent whole on
// the stream, and forward error correction for the datagrams.
//
// Video frames over a session connection: the wire mechanics behind
// KeloBeamConnection::send_video_frame and recv_video_frame.
//
// Sending, QUIC form: a frame that fits in the configured number of datagram-sized shards goes as
// one Reed-Solomon block of shard datagrams (prefix 1), parity either at once or paced in up to
// three groups over ~14 ms, plus, for key frames that matter most, a reliable copy on a
// unidirectional stream; any other frame goes whole on a unidirectional stream of its own. Only
// the newest frame's stream is kept alive: a newer frame resets the in-flight stream of an older
// one (code 2), so a stale frame stops costing retransmissions. TCP-443 form: one video packet of
// the multiplexer, which keeps only the newest few queued.
//
// Receiving merges shard datagrams (through the connection's reassembler, pruned at most every
// 350 ms) and incoming unidirectional streams (one 18-byte header and a payload of at most
// 16 MiB each, read by a background reader one stream at a time); each frame sequence number is
// passed on once, whichever source completes first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/media.hpp"
#include "protocol/wire.hpp"
#include "transport/error.hpp"
#include "transport/media/fec.hpp"
#include "transport/quic/quic.hpp"
#include "transport/session/async_queue.hpp"
#include "transport/session/incoming_control.hpp"
#include "transport/session/loss.hpp"

namespace tarnwick::transport {

// One prefix byte and the 24-byte shard header.
inline constexpr std::size_t kVideoDatagramOverhead = 1 + kFecShardHeaderLen;
// Below this much shard room per datagram every frame goes on a stream.
inline constexpr std::size_t kMinVideoShardRoom = 64;
inline constexpr std::int32_t kVideoStreamPriority = 70;
inline constexpr std::int32_t kKeyframeStreamPriority = 75;
inline constexpr std::int32_t kKeyframeCopyPriority = 78;
// Application code of every video stream reset.
inline constexpr std::uint64_t kVideoStreamResetCode = 2;
// The first frame is copied on paths with at least this smoothed RTT.
inline constexpr double kKeyframeCopyMinRttMs = 20.0;
// On lossy paths only key frames up to this size get a copy.
inline constexpr std::size_t kKeyframeCopyMaxBytes = 49152;
inline constexpr std::chrono::milliseconds kVideoPruneInterval{350};
inline constexpr std::chrono::milliseconds kVideoPruneAge{1200};
// Background sends of one connection: paced parity tasks (each ends ~14 ms after it starts) and
// key-frame copies (each ends when its stream is written, which a peer that grants no streams or
// no credit can put off for ever). Past these, parity goes at once and key frames go uncopied, so
// a fast sender or a stalled peer cannot pile up tasks that each hold a frame.
inline constexpr std::size_t kMaxParityPacingTasks = 8;
inline constexpr std::size_t kMaxKeyframeCopyTasks = 2;
// Whole frames read off streams and not yet taken: with the one being read, at most two
// 16 MiB payloads are held per connection.
inline constexpr std::size_t kVideoStreamFrameCapacity = 1;

// Shard bytes one datagram carries: the largest datagram minus 25, or 0.
std::size_t video_shard_room(std::size_t max_datagram_size);
// The FEC path takes a frame of `frame_len` encoded bytes when the room is at least 64 bytes and
// the frame fits in `max_data_shards` shards of that room.
bool video_goes_by_fec(std::size_t frame_len, std::size_t room, std::uint64_t max_data_shards);

struct KeyframeCopyInputs {
  std::uint64_t frame_id = 0;
  bool is_keyframe = false;
  double rtt_ms = 0;
  float loss_pct = 0;
  float loss_threshold_pct = 18.0F;
  std::size_t frame_len = 0;  // encoded frame
};
// A key frame gets a reliable copy when it is the first frame on a long path, or when the path is
// lossy and the frame small enough to resend cheaply.
bool wants_keyframe_copy(const KeyframeCopyInputs& in);

// One timed group of paced parity datagrams: [begin, end) sent `delay` after the previous group
// (the first after the data shards).
struct ParityGroup {
  std::chrono::milliseconds delay{};
  std::size_t begin = 0;
  std::size_t end = 0;
};
// The groups for n >= 2 parity datagrams (3/5/6 ms for n > 3, else 3/6 ms); empty for n < 2.
std::vector<ParityGroup> parity_pacing_groups(std::size_t n);

// The video message as frame `seq` (channel 1, media flag, key-frame flag), encoded.
// Failure: Protocol.
TransportResult<base::SharedBytes> encode_video_frame(const protocol::VideoFrameMeta& meta,
                                                      base::ByteView encoded, std::uint64_t seq);

// Prunes blocks at least 1.2 s old when 350 ms have passed since `last` (then moved to `now`).
bool prune_if_due(FecBlockReassembler& reassembler, FecBlockReassembler::Clock::time_point& last,
                  FecBlockReassembler::Clock::time_point now);

// The stream of the newest frame that went whole on a stream (or as a copy) and was fully written:
// the one stream a newer frame may still cut off.
class InflightVideoSlot {
 public:
  // Resets and forgets the held stream when it belongs to a frame older than `frame_id`.
  void preempt_older(std::uint64_t frame_id);
  // Makes `stream` the held one, unless a newer frame already holds the slot (then `stream` is
  // reset). A stream of the same frame replaces the held one without a reset.
  void record(std::uint64_t frame_id, QuicSendStream stream);
  std::optional<std::uint64_t> frame_id() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, QuicSendStream>> slot_;
};

// What the video path did, for statistics and tests.
struct VideoCounters {
  // Sending.
  std::uint64_t fec_frames = 0;        // sent as a block of shard datagrams
  std::uint64_t stream_frames = 0;     // sent whole on a stream (fallbacks included)
  std::uint64_t stream_fallbacks = 0;  // left the FEC path after a datagram refusal
  std::uint64_t keyframe_copies = 0;   // copy tasks started
  std::uint64_t skipped_copies = 0;    // copies due but not started: too many still running
  std::uint64_t unpaced_parity = 0;    // paced parity sent at once: too many pacing tasks
  std::uint64_t running_tasks = 0;     // pacing and copy tasks still running
  std::uint64_t mux_frames = 0;        // TCP-443 video packets
  // Receiving.
  std::uint64_t frames_from_shards = 0;
  std::uint64_t frames_from_streams = 0;
  std::uint64_t duplicate_frames = 0;
  std::uint64_t dropped_shards = 0;   // undecodable, or refused by the reassembler
  std::uint64_t dropped_blocks = 0;   // completed blocks that are no frame
  std::uint64_t dropped_streams = 0;  // reset, cut short, bad header, too long
  std::uint64_t dropped_packets = 0;  // TCP-443 video packets that are no frame
};

// The per-connection state of the video path (the connection owns one).
class VideoPath {
 public:
  using StreamFrameQueue = BoundedQueue<TransportResult<protocol::WireFrame>>;

  VideoPath() = default;
  ~VideoPath();
  VideoPath(const VideoPath&) = delete;
  VideoPath& operator=(const VideoPath&) = delete;

  struct AtomicCounters {
    std::atomic<std::uint64_t> fec_frames{0}, stream_frames{0}, stream_fallbacks{0},
        keyframe_copies{0}, skipped_copies{0}, unpaced_parity{0}, mux_frames{0},
        frames_from_shards{0}, frames_from_streams{0}, duplicate_frames{0}, dropped_shards{0},
        dropped_blocks{0}, dropped_streams{0}, dropped_packets{0};
    // Running background tasks, by kind; each task gives its place back as it ends.
    std::atomic<std::size_t> parity_tasks{0}, copy_tasks{0};
  };

  VideoCounters counters() const;

  // Sending.
  std::mutex codec_mutex;
  std::optional<ReedSolomonCodec> codec_cache;
  std::atomic<std::uint32_t> block_seq{1};
  std::shared_ptr<InflightVideoSlot> inflight = std::make_shared<InflightVideoSlot>();
  // Caps the datagram size the sender plans with (tests force the stream path with it).
  std::atomic<std::size_t> datagram_limit{SIZE_MAX};

  // Receiving; everything below is used under `rx` only, except the locked members.
  AsyncMutex rx;
  std::mutex dedup_mutex;
  SeqDeduplicator dedup{kVideoDedupCapacity};
  std::mutex prune_mutex;  // taken while the reassembler's lock is held
  FecBlockReassembler::Clock::time_point last_prune = FecBlockReassembler::Clock::now();
  std::shared_ptr<StreamFrameQueue> stream_frames;  // created with the stream reader
  std::optional<TransportError> stream_error;

  std::shared_ptr<AtomicCounters> stats = std::make_shared<AtomicCounters>();
};

// One shard datagram body (prefix removed) through the reassembler, pruning when due; the frame
// when it completed one whose sequence number was not passed on before. Anything else is dropped
// and counted.
std::optional<protocol::WireFrame> take_video_shard(VideoPath& video,
                                                    Locked<FecBlockReassembler>& reassembler,
                                                    base::ByteView body);
// A whole frame from any source: true the first time its sequence number is seen.
bool first_video_sighting(VideoPath& video, std::uint64_t seq);

}  // namespace tarnwick::transport
