#pragma once
// Remote terminals: one channel-4 service stream per terminal. The viewer keeps each open
// terminal's output in a bounded buffer that the application drains by polling; the host runs the
// shell through the PTY service and relays both ways.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/uuid.hpp"
#include "engine/session/session.hpp"
#include "protocol/types.hpp"
#include "services/pty.hpp"
#include "services/read_budget.hpp"
#include "storage/db.hpp"
#include "transport/session/async_queue.hpp"
#include "transport/session/service_stream.hpp"

namespace tarnwick::engine {

struct TerminalTiming {
  // The host's answer to an `open`.
  std::chrono::milliseconds open_reply{6000};
  // The viewer's close frame waiting for room in the stream (only behind input a host does not
  // read): past this the stream is abandoned instead.
  std::chrono::milliseconds close_send{500};
  // The host's first request on a terminal stream.
  std::chrono::milliseconds first_request{10000};
};

// Output held per terminal between two polls. A reader that finds it full stops reading the
// terminal's stream until a poll makes room, so flow control holds back the host and its shell.
inline constexpr std::size_t kTerminalBufferLimit = 524'288;
// The output window a viewer offers its host in `open`: bytes the host may send before the
// viewer's user has taken them, on every transport (the TCP-443 multiplexer has none per stream).
// No larger than the buffer, so a host that keeps to it never finds the reader waiting.
inline constexpr std::uint64_t kTerminalWindow = kTerminalBufferLimit;
// Taken output is credited back in steps of this much, and the rest of the window keeps the
// host sending meanwhile.
inline constexpr std::uint64_t kTerminalCreditStep = kTerminalWindow / 4;
// Output a terminal may leave unread in a transport that cannot hold its host back before the
// terminal is ended: a guard against hosts that ignore the window, well above a window's frames
// (2 to 4 characters of JSON per byte).
inline constexpr std::uint64_t kTerminalUnreadLimit = 4 * 1024 * 1024;
static_assert(kTerminalWindow <= kTerminalBufferLimit);
static_assert(kTerminalUnreadLimit >= 2 * 4 * kTerminalWindow);
// How the viewer learns why such a terminal ended: the last line of its output.
inline constexpr std::string_view kTerminalNotReadText = "terminal closed: output not read";

// The input window a host grants a viewer that says in `open` it keeps to one: bytes the viewer
// may send before the shell has taken them. It also bounds the input the host takes from such a
// viewer (TerminalInputQueue): a viewer keeping to its window never reaches the bound, so the host
// reads its messages as they come, and output credit, resizes and the close never queue behind
// input the shell does not read.
inline constexpr std::uint64_t kTerminalInputWindow = 262'144;
// Input the shell has taken is credited back in steps of this much; what is less than a step
// never holds the viewer back (the window has room for it several times over).
inline constexpr std::uint64_t kTerminalInputCreditStep = kTerminalInputWindow / 4;
// Input goes out in messages of at most this many bytes (as JSON numbers, about 3.3 wire bytes
// each), so a paste never makes one frame of its whole size.
inline constexpr std::size_t kTerminalInputMessageBytes = 65'536;
// The host hands queued input to the shell in writes of at most this many bytes, so credit comes
// back as the shell reads rather than once a whole message is in.
inline constexpr std::size_t kTerminalInputWriteBytes = 16'384;
static_assert(kTerminalInputCreditStep < kTerminalInputWindow);
static_assert(kTerminalInputMessageBytes <= kTerminalInputWindow);
// Input a host keeps waiting for one terminal's shell from a viewer that gave no word of an input
// window (such a viewer sends a paste as fast as the stream takes it, in 64 KiB messages or as one
// message of any size): the host reads its messages as they come whatever the shell does, so its
// credit, resizes and close always take effect, and keeps what waits here, well above any paste a
// page makes. It counts against the session's kSessionTerminalInputLimit too. Input that would
// pass either ends the terminal with kTerminalInputNotTakenText rather than be dropped or hold the
// stream.
inline constexpr std::uint64_t kTerminalHeldInputLimit = 16ULL << 20;
static_assert(kTerminalHeldInputLimit <= kSessionTerminalInputLimit);
// Frames such a viewer sent that the host has read off a stream without flow control of its own
// (the TCP-443 multiplexer) and not decoded yet, as bytes on the wire. Decoding input sent as
// lists of numbers is slower than such a sender on a fast link, and the multiplexer resets a
// stream it holds too much unread of, which would end the terminal without a word: so the host
// reads such a stream as it comes and keeps the frames here. They count against the session's
// kSessionTerminalInputLimit too; past either bound the host reads on and drops what comes, and
// the terminal ends with kTerminalInputNotTakenText. A frame larger than the bound is taken
// alone.
inline constexpr std::uint64_t kTerminalReadAheadLimit = 16ULL << 20;
inline constexpr std::string_view kTerminalInputNotTakenText =
    "terminal closed: too much input waiting for the shell";

// One open terminal of an outbound session, shared by its reader task and the engine's calls.
struct RemotePtyHandle {
  // Every viewer-to-host frame is written under `write_lock`, so frames never interleave.
  transport::AsyncMutex write_lock;
  transport::ServiceSendStream writer;     // under write_lock
  std::atomic<std::uint64_t> send_seq{2};  // the open request was frame 1
  // Set by the user's close: a frame write still waiting for the host (input held by flow control
  // at a host that does not read) gives up, so that the close goes out at once.
  base::Watch<bool> closing{false};
  // Under write_lock: a write gave up midway, so the stream can carry no further frame; the
  // close then abandons it instead.
  bool torn = false;

  std::mutex buffer_mutex;
  // Under buffer_mutex; at most kTerminalBufferLimit bytes, or one chunk that came when it was
  // empty.
  std::deque<std::uint8_t> buffer;
  // One wake per output chunk; every waiter when the terminal ends.
  base::Notify output;
  // Changes on every drain and on the user's close: a reader waiting for room looks again.
  base::Watch<bool> room{false};
  std::atomic<bool> closed{false};
  // Under buffer_mutex: output taken and not yet credited back to the host.
  std::uint64_t uncredited = 0;
  // Once a credit step of output was taken, and when the terminal ends.
  base::Notify credit_due;

  // Under buffer_mutex: output received while the buffer was full, waiting for a drain. Kept here
  // rather than by the reader, so that whoever ends the terminal meanwhile keeps it readable.
  base::Bytes held;
  // The credit step of the output window offered in `open`; set before the handle is shared.
  std::uint64_t credit_step = kTerminalCreditStep;

  // The input window the host granted in `opened` (0: none, input goes as fast as the stream
  // takes it, as to hosts that predate input windows). Set before the handle is shared.
  std::uint64_t input_window = 0;
  // One write call at a time sends input, so input keeps its order whatever waits for credit.
  transport::AsyncMutex input_lock;
  // Input bytes room allows now (without a window: as many as asked for).
  std::uint64_t input_room(std::uint64_t wanted) const;
  void input_sent(std::uint64_t bytes);
  // Credit past what is outstanding acknowledges what is outstanding.
  void input_credited(std::uint64_t bytes);

  // Resizes: only the newest size matters. A call that finds another one sending leaves its size
  // to it (nullopt); else it is the sender, gets its size back, and takes sizes with next_size()
  // until none is left.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> offer_size(std::uint16_t cols,
                                                                    std::uint16_t rows);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> next_size();
  // The sender failed: the next call sends again.
  void size_not_sent();
  // Changes on every input credit and when the terminal ends; read before input_room().
  base::Watch<std::uint64_t> input_changes{0};

  // Appends when `data` fits beside what is buffered (or the buffer is empty); false when it
  // must wait for a drain. Once the user has closed the terminal nobody reads it: the data goes.
  bool try_append_output(base::ByteView data);
  // `data` did not fit: it waits in `held` until try_append_held() or the terminal's end.
  void hold(base::ByteView data);
  // True once the held output is in the buffer (or the terminal has ended and nothing waits).
  bool try_append_held();
  // Takes what is buffered; it counts towards the next credit.
  base::Bytes take_output();
  // The credit to return now (0 when none), counted as returned.
  std::uint64_t take_credit();
  // The user closed the terminal: its reader must not wait for a drain any more, and what it
  // still held goes unread.
  void mark_closed();
  // The terminal ended under its reader (its stream, its session, the engine): everything
  // received, the held output too (past the limit by that one message), stays readable, then the
  // poll reports it closed. Wakes every drainer and a reader waiting for room. Safe to repeat.
  void finish();
  // Ends the terminal because its output was left unread past kTerminalUnreadLimit: the reason
  // follows the output still buffered, so the poll that reports the end shows it.
  void end_unread();

 private:
  mutable std::mutex input_mutex_;
  std::uint64_t input_outstanding_ = 0;  // under input_mutex_
  std::mutex size_mutex_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> wanted_size_;  // under size_mutex_
  bool size_sending_ = false;                                           // under size_mutex_
};

// The host's input of one terminal on its way to the shell: what the viewer sent and the shell
// has not taken yet. For a viewer granted an input window, a message is taken whole while less
// than `limit` bytes wait; one that finds `limit` or more waiting is refused: the host holds it
// and reads nothing more until it is in (a viewer keeping to its window never meets that). For a
// viewer without one, push_within() takes a message only when it fits within `limit` and the
// session's `budget` beside what waits. Thread-safe.
class TerminalInputQueue {
 public:
  explicit TerminalInputQueue(std::uint64_t limit,
                              std::shared_ptr<services::ReadBudget> budget = nullptr)
      : limit_(limit), budget_(std::move(budget)) {}
  ~TerminalInputQueue();
  TerminalInputQueue(const TerminalInputQueue&) = delete;
  TerminalInputQueue& operator=(const TerminalInputQueue&) = delete;
  // Takes `data` (leaving it empty) unless `limit` bytes or more wait; false then.
  bool try_push(base::Bytes& data);
  // Takes `data` (leaving it empty) when it fits beside what waits within `limit` and the budget;
  // false, with nothing taken, otherwise.
  bool push_within(base::Bytes& data);
  // A copy of the next at most `max` bytes for the shell, still counted as waiting (empty when
  // nothing waits).
  base::Bytes peek(std::size_t max) const;
  // The first `bytes` waiting reached the shell; the input credit due now, a step at a time (0
  // while less than `step` is due).
  std::uint64_t taken(std::uint64_t bytes, std::uint64_t step);
  std::uint64_t waiting() const;
  // Changes on every push and take; read before try_push() or peek() so that none is missed.
  std::uint64_t version() const { return changes_.version(); }
  base::Task<void> changed(std::uint64_t seen) const;

 private:
  mutable std::mutex mutex_;
  const std::uint64_t limit_;
  // What push_within() took from it and the shell has not taken yet.
  const std::shared_ptr<services::ReadBudget> budget_;
  std::uint64_t budgeted_ = 0;      // under mutex_
  std::deque<base::Bytes> chunks_;  // the first from `offset_` on
  std::size_t offset_ = 0;
  std::uint64_t waiting_ = 0;
  std::uint64_t uncredited_ = 0;
  base::Watch<std::uint64_t> changes_{0};
};

// The host's account of one terminal's output against the window its viewer offered.
class TerminalOutputWindow {
 public:
  explicit TerminalOutputWindow(std::uint64_t window) : window_(window) {}
  // Bytes that may be sent now (any number while let go).
  std::uint64_t room() const;
  void sent(std::uint64_t bytes);
  // Credit past what is outstanding acknowledges what is outstanding: a viewer cannot buy room
  // in advance.
  void credit(std::uint64_t bytes);
  // While the host reads none of the viewer's messages, its credit cannot arrive: output goes as
  // fast as the stream takes it, still counted, until the host reads again.
  void let_go(bool on);
  // Changes on every credit and let_go(); read before room() so that none is missed.
  std::uint64_t version() const { return changes_.version(); }
  base::Task<void> changed(std::uint64_t seen) const;

 private:
  mutable std::mutex mutex_;
  const std::uint64_t window_;
  std::uint64_t unacknowledged_ = 0;  // may pass the window by what went while let go
  bool let_go_ = false;
  base::Watch<std::uint64_t> changes_{0};
};

struct OpenedRemoteTerminal {
  base::Uuid term_id;
  std::string shell_name;
  protocol::OsKind os = protocol::OsKind::Unknown;
};

struct PolledTerminalBytes {
  base::Bytes data;
  bool closed = false;
};
struct PolledTerminalText {
  std::string text;
  bool closed = false;
};

namespace live {

// What the host's terminal handler is given besides the stream.
struct HostPtyContext {
  protocol::SessionMode mode = protocol::SessionMode::View;
  std::string peer_id;
  std::shared_ptr<services::RemotePtyService> pty;
  std::shared_ptr<storage::StorageDb> db;
  Counter in_flight;
  base::Watch<bool> session_stop{false};
  TerminalTiming timing;
  Counter open_terminals = make_counter();  // the session's terminals being served
  bool honour_windows = true;
  // What waits for the shells of the session's terminals from viewers without an input window.
  std::shared_ptr<services::ReadBudget> input_budget;
  // The engine's executor, where such a viewer's frames are read ahead of the handler on a strand
  // of their own, so decoding never holds up reading (none: never read ahead).
  boost::asio::any_io_executor read_ahead;
};

// Terminals one session may have open at once: each is a shell and threads on the host.
inline constexpr std::uint64_t kMaxTerminalsPerSession = 16;

// Serves one terminal stream of an inbound session until the shell or the stream ends; no shell
// outlives it.
base::Task<void> handle_host_pty_stream(transport::ServiceStream stream, HostPtyContext ctx);

// "None", or "Some(\"text\")" with the text quoted as JSON does.
std::string optional_debug_text(const std::optional<std::string>& value);

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(base::ByteView bytes);

}  // namespace live
}  // namespace tarnwick::engine
