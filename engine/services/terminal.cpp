// Remote terminals over channel-4 service streams: the viewer's open, write, resize, close and
// poll, its reader task, and the host's stream handler in front of the PTY service.
#include "engine/services/terminal.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/audit.hpp"
#include "engine/engine.hpp"
#include "engine/internal.hpp"
#include "protocol/json.hpp"
#include "protocol/message.hpp"
#include "protocol/url.hpp"

namespace tarnwick::engine {

namespace asio = boost::asio;

bool RemotePtyHandle::try_append_output(base::ByteView data) {
  {
    std::lock_guard lock(buffer_mutex);
    if (closed.load()) return true;
    if (!buffer.empty() && buffer.size() + data.size() > kTerminalBufferLimit) return false;
    buffer.insert(buffer.end(), data.begin(), data.end());
  }
  output.notify_one();
  return true;
}

void RemotePtyHandle::hold(base::ByteView data) {
  std::lock_guard lock(buffer_mutex);
  held.assign(data.begin(), data.end());
}

bool RemotePtyHandle::try_append_held() {
  {
    std::lock_guard lock(buffer_mutex);
    if (closed.load() || held.empty()) return true;
    if (!buffer.empty() && buffer.size() + held.size() > kTerminalBufferLimit) return false;
    buffer.insert(buffer.end(), held.begin(), held.end());
    held.clear();
  }
  output.notify_one();
  return true;
}

base::Bytes RemotePtyHandle::take_output() {
  base::Bytes out;
  bool credit = false;
  {
    std::lock_guard lock(buffer_mutex);
    out.assign(buffer.begin(), buffer.end());
    buffer.clear();
    uncredited += out.size();
    credit = uncredited >= credit_step;
  }
  if (!out.empty()) room.send(true);
  if (credit) credit_due.notify_one();
  return out;
}

std::uint64_t RemotePtyHandle::take_credit() {
  std::lock_guard lock(buffer_mutex);
  return std::exchange(uncredited, 0);
}

std::uint64_t RemotePtyHandle::input_room(std::uint64_t wanted) const {
  if (input_window == 0) return wanted;
  std::lock_guard lock(input_mutex_);
  return std::min(wanted, input_window - input_outstanding_);
}

void RemotePtyHandle::input_sent(std::uint64_t bytes) {
  if (input_window == 0) return;
  std::lock_guard lock(input_mutex_);
  input_outstanding_ += std::min(bytes, input_window - input_outstanding_);
}

void RemotePtyHandle::input_credited(std::uint64_t bytes) {
  if (input_window == 0 || bytes == 0) return;
  {
    std::lock_guard lock(input_mutex_);
    input_outstanding_ -= std::min(bytes, input_outstanding_);
  }
  input_changes.send(0);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> RemotePtyHandle::offer_size(
    std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(size_mutex_);
  if (size_sending_) {
    wanted_size_.emplace(cols, rows);
    return std::nullopt;
  }
  size_sending_ = true;
  return std::pair{cols, rows};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> RemotePtyHandle::next_size() {
  std::lock_guard lock(size_mutex_);
  auto size = std::exchange(wanted_size_, std::nullopt);
  if (!size) size_sending_ = false;
  return size;
}

void RemotePtyHandle::size_not_sent() {
  std::lock_guard lock(size_mutex_);
  wanted_size_.reset();
  size_sending_ = false;
}

bool TerminalInputQueue::try_push(base::Bytes& data) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_ >= limit_) return false;
    if (data.empty()) return true;
    waiting_ += data.size();
    chunks_.push_back(std::move(data));
    data.clear();
  }
  changes_.send(0);
  return true;
}

bool TerminalInputQueue::push_within(base::Bytes& data) {
  {
    std::lock_guard lock(mutex_);
    if (data.size() > limit_ - std::min(waiting_, limit_)) return false;
    if (data.empty()) return true;
    if (budget_ && !budget_->try_take(data.size())) return false;
    if (budget_) budgeted_ += data.size();
    waiting_ += data.size();
    chunks_.push_back(std::move(data));
    data.clear();
  }
  changes_.send(0);
  return true;
}

TerminalInputQueue::~TerminalInputQueue() {
  if (budget_) budget_->give_back(budgeted_);
}

base::Bytes TerminalInputQueue::peek(std::size_t max) const {
  std::lock_guard lock(mutex_);
  if (chunks_.empty()) return {};
  const auto& front = chunks_.front();
  const auto begin = front.begin() + static_cast<std::ptrdiff_t>(offset_);
  const auto n = static_cast<std::ptrdiff_t>(std::min(max, front.size() - offset_));
  return base::Bytes(begin, begin + n);
}

std::uint64_t TerminalInputQueue::taken(std::uint64_t bytes, std::uint64_t step) {
  std::uint64_t credit = 0;
  {
    std::lock_guard lock(mutex_);
    bytes = std::min(bytes, waiting_);
    waiting_ -= bytes;
    uncredited_ += bytes;
    if (budget_) {
      const std::uint64_t back = std::min(bytes, budgeted_);
      budgeted_ -= back;
      budget_->give_back(back);
    }
    while (bytes > 0 && !chunks_.empty()) {
      const std::size_t n = std::min<std::uint64_t>(bytes, chunks_.front().size() - offset_);
      offset_ += n;
      bytes -= n;
      if (offset_ == chunks_.front().size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    }
    if (uncredited_ >= step) credit = std::exchange(uncredited_, 0);
  }
  changes_.send(0);
  return credit;
}

std::uint64_t TerminalInputQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

base::Task<void> TerminalInputQueue::changed(std::uint64_t seen) const {
  co_await changes_.changed(seen);
}

namespace {

// After `closed` was set: a reader waiting for room, every drainer and a writer waiting for
// input credit look again.
void wake_after_close(RemotePtyHandle& handle) {
  handle.input_changes.send(0);
  handle.room.send(true);
  handle.output.notify_waiters();
  // A permit for a drainer that read the buffer but has not begun to wait yet.
  handle.output.notify_one();
  handle.credit_due.notify_one();
}

}  // namespace

void RemotePtyHandle::mark_closed() {
  {
    std::lock_guard lock(buffer_mutex);
    closed.store(true);
    held.clear();
  }
  wake_after_close(*this);
}

void RemotePtyHandle::finish() {
  {
    // Under the lock that closes it, so nothing received can come after the end.
    std::lock_guard lock(buffer_mutex);
    if (closed.load()) return;
    buffer.insert(buffer.end(), held.begin(), held.end());
    held.clear();
    closed.store(true);
  }
  wake_after_close(*this);
}

void RemotePtyHandle::end_unread() {
  {
    // Under the lock that closes it, so no output can follow the reason.
    std::lock_guard lock(buffer_mutex);
    if (closed.load()) return;
    buffer.insert(buffer.end(), held.begin(), held.end());
    held.clear();
    const std::string line = fmt::format("\r\n{}\r\n", kTerminalNotReadText);
    buffer.insert(buffer.end(), line.begin(), line.end());
    closed.store(true);
  }
  wake_after_close(*this);
}

std::uint64_t TerminalOutputWindow::room() const {
  std::lock_guard lock(mutex_);
  if (let_go_) return std::numeric_limits<std::uint64_t>::max();
  return unacknowledged_ >= window_ ? 0 : window_ - unacknowledged_;
}

void TerminalOutputWindow::sent(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  unacknowledged_ += bytes;
}

void TerminalOutputWindow::credit(std::uint64_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex_);
    unacknowledged_ -= std::min(bytes, unacknowledged_);
  }
  changes_.send(0);
}

void TerminalOutputWindow::let_go(bool on) {
  {
    std::lock_guard lock(mutex_);
    if (let_go_ == on) return;
    let_go_ = on;
  }
  changes_.send(0);
}

base::Task<void> TerminalOutputWindow::changed(std::uint64_t seen) const {
  co_await changes_.changed(seen);
}

namespace live {

std::string optional_debug_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", nlohmann::json(*value).dump(
                                     -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string utf8_lossy(base::ByteView bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (const char32_t c : protocol::url::decode_utf8_lossy(view))
    protocol::url::append_utf8(out, c);
  return out;
}

namespace {

std::string message_debug_text(const protocol::WireMessage& msg) {
  return protocol::json::write(msg);
}

// ---- viewer ----

// Waits until `data` is in the buffer; false when the session ended first (the terminal's end
// keeps it readable).
base::Task<bool> deliver_output(OutboundSession& session, RemotePtyHandle& handle,
                                base::ByteView data) {
  using namespace asio::experimental::awaitable_operators;
  // Read before each try, so a drain between the try and the wait is not missed.
  std::uint64_t seen = handle.room.version();
  if (handle.try_append_output(data)) co_return true;
  handle.hold(data);
  for (;;) {
    auto woke = co_await (handle.room.changed(seen) || session.stop.wait_for(is_true));
    if (woke.index() == 1) co_return false;
    if (handle.try_append_held()) co_return true;
  }
}

base::Task<void> run_terminal_reader(std::shared_ptr<OutboundSession> session,
                                     std::shared_ptr<RemotePtyHandle> handle,
                                     transport::ServiceRecvStream recv) {
  CounterHold running(session->in_flight_streams);
  for (;;) {
    // While the buffer is full nothing more is read: the stream's flow control reaches the host.
    auto frame = co_await transport::recv_service_frame(recv);
    if (!frame) break;
    auto msg = protocol::WireMessage::from_wire_frame(*frame);
    if (!msg) continue;
    const auto* pty = std::get_if<protocol::PtyMsg>(&*msg);
    if (pty == nullptr) continue;
    if (const auto* out = std::get_if<protocol::PtyOutput>(pty)) {
      // Credit first: it must not wait for room in the buffer (it often comes without data).
      handle->input_credited(protocol::flow_bytes(out->credit));
      if (out->data.empty()) continue;
      if (!co_await deliver_output(*session, *handle, out->data)) break;
    } else if (std::holds_alternative<protocol::PtyClose>(*pty)) {
      break;
    }
  }
  handle->finish();
  {
    auto guard = co_await handle->write_lock.lock();
    (void)handle->writer.finish();
  }
  // The terminal stays listed: the poll that reports it closed takes it out, so its last output
  // cannot be lost between the reader's end and that poll.
}

base::Task<DaemonResult<void>> send_terminal_frame(RemotePtyHandle& handle, protocol::PtyMsg msg,
                                                   std::string_view failure);

// Returns the output the user has taken to the host, a credit step at a time, so the host never
// has more than the window outstanding and never less than the window less a step to send.
base::Task<void> run_terminal_credit(std::shared_ptr<OutboundSession> session,
                                     std::shared_ptr<RemotePtyHandle> handle, base::Uuid term_id) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto woke = co_await (handle->credit_due.notified() || session->stop.wait_for(is_true));
    if (woke.index() == 1 || handle->closed.load()) co_return;
    const std::uint64_t bytes = handle->take_credit();
    if (bytes == 0) continue;
    protocol::PtyMsg msg{protocol::PtyInput{term_id, {}, protocol::FlowBytes{bytes}}};
    if (!co_await send_terminal_frame(*handle, std::move(msg), "")) co_return;
  }
}

base::Task<DaemonResult<void>> send_terminal_frame(RemotePtyHandle& handle, protocol::PtyMsg msg,
                                                   std::string_view failure) {
  using namespace asio::experimental::awaitable_operators;
  const auto closed = [&] {
    return std::unexpected(DaemonError::ipc(fmt::format("{}terminal closed", failure)));
  };
  const std::uint64_t seq = handle.send_seq.fetch_add(1);
  const protocol::WireMessage wire{std::move(msg)};
  auto frame = wire.to_wire_frame(seq);
  if (!frame)
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("{}{}", failure, frame.error().message())));
  auto guard = co_await handle.write_lock.lock();
  if (handle.closing.get() || handle.torn) co_return closed();
  // A host that does not read leaves the write waiting on flow control for good: the user's close
  // ends it, and the stream is abandoned (the frame may be cut off).
  auto raced = co_await (transport::send_service_frame(handle.writer, *frame) ||
                         handle.closing.wait_for(is_true));
  if (raced.index() == 1) {
    handle.torn = true;
    co_return closed();
  }
  if (auto& sent = std::get<0>(raced); !sent) {
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("{}{}", failure, sent.error().message())));
  }
  co_return DaemonResult<void>{};
}

// The user's close: goes out at once whatever the host does with the stream. Behind a write
// given up midway, or when even the close finds no room in time, the stream is abandoned instead:
// a host reading it then fails its read, which ends the terminal as a close does.
base::Task<void> send_terminal_close(RemotePtyHandle& handle, base::Uuid term_id,
                                     std::chrono::milliseconds wait) {
  handle.closing.send(true);
  const protocol::WireMessage wire{
      protocol::PtyMsg{protocol::PtyClose{term_id, std::nullopt, std::nullopt}}};
  auto frame = wire.to_wire_frame(handle.send_seq.fetch_add(1));
  auto guard = co_await handle.write_lock.lock();
  bool abandon = handle.torn || !frame;
  if (!abandon) {
    auto sent =
        co_await base::with_timeout(transport::send_service_frame(handle.writer, *frame), wait);
    // A stream already ended (the host closed the terminal first) needs nothing more.
    if (sent && !*sent) co_return;
    abandon = !sent;
  }
  handle.torn = handle.torn || abandon;
  if (abandon) {
    (void)handle.writer.abandon();
  } else {
    (void)handle.writer.finish();
  }
}

// Input goes out in messages of at most kTerminalInputMessageBytes, each no larger than the
// host's input window has room for; while it has none the call waits for the shell to take what
// was sent, but never holds the terminal's other frames (output credit, resize, close). One call
// at a time sends, so input keeps its order.
base::Task<DaemonResult<void>> send_terminal_input(OutboundSession& session,
                                                   RemotePtyHandle& handle, base::Uuid term_id,
                                                   std::string data) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::string_view kFailure = "写入终端失败: ";
  auto order = co_await handle.input_lock.lock();
  std::size_t at = 0;
  while (at < data.size()) {
    const std::uint64_t seen = handle.input_changes.version();
    if (handle.closed.load())
      co_return std::unexpected(DaemonError::ipc(fmt::format("{}terminal closed", kFailure)));
    const std::uint64_t wanted = std::min(kTerminalInputMessageBytes, data.size() - at);
    const auto n = static_cast<std::size_t>(handle.input_room(wanted));
    if (n == 0) {
      std::uint64_t changes = seen;
      auto woke =
          co_await (handle.input_changes.changed(changes) || session.stop.wait_for(is_true));
      if (woke.index() == 1)
        co_return std::unexpected(DaemonError::ipc(fmt::format("{}session ended", kFailure)));
      continue;
    }
    handle.input_sent(n);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data()) + at;
    protocol::PtyMsg msg{protocol::PtyInput{term_id, base::Bytes(begin, begin + n)}};
    at += n;
    auto sent = co_await send_terminal_frame(handle, std::move(msg), kFailure);
    if (!sent) co_return sent;
  }
  co_return DaemonResult<void>{};
}

// ---- host ----

// The host's half of a terminal stream, shared by the output pump and the input writer (which
// sends input credit): every frame is written under `lock`, so frames never interleave.
struct HostTerminalSender {
  explicit HostTerminalSender(transport::ServiceSendStream s) : send(std::move(s)) {}
  transport::AsyncMutex lock;
  transport::ServiceSendStream send;  // under lock
  std::uint64_t seq = 2;              // under lock; `opened` was frame 1
  // Under lock: a frame write failed or was stopped midway, so the stream can carry no further
  // frame; it is abandoned rather than finished.
  bool torn = false;

  // Why the host ends the terminal, told to the viewer after the output already sent.
  void set_last_words(std::string_view text) {
    std::lock_guard guard(words_mutex_);
    last_words_ = std::string(text);
  }
  std::optional<std::string> take_last_words() {
    std::lock_guard guard(words_mutex_);
    return std::exchange(last_words_, std::nullopt);
  }

 private:
  std::mutex words_mutex_;
  std::optional<std::string> last_words_;  // under words_mutex_
};

// How long the viewer's reader has to make room for the host's last words before the stream is
// abandoned without them.
constexpr std::chrono::seconds kLastWordsWait{2};

base::Task<bool> send_pty_message(HostTerminalSender& sender, protocol::PtyMsg msg) {
  const protocol::WireMessage wire{std::move(msg)};
  auto guard = co_await sender.lock.lock();
  if (sender.torn) co_return false;
  auto frame = wire.to_wire_frame(sender.seq++);
  if (!frame) co_return true;
  // Stays set when the write is stopped midway (its task ended by a race it lost).
  sender.torn = true;
  const bool sent = (co_await transport::send_service_frame(sender.send, *frame)).has_value();
  sender.torn = !sent;
  co_return sent;
}

// The reason as the last line of the terminal's output, which every viewer shows, then the close
// that carries it.
base::Task<void> send_last_words(HostTerminalSender& sender, base::Uuid term_id, std::string text) {
  const std::string line = fmt::format("\r\n{}\r\n", text);
  protocol::PtyMsg out{protocol::PtyOutput{term_id, base::Bytes(line.begin(), line.end())}};
  if (!co_await send_pty_message(sender, std::move(out))) co_return;
  // Named before it is awaited: g++ 12 destroys the members of an aggregate built inside a
  // co_await expression a second time.
  protocol::PtyMsg close{protocol::PtyClose{term_id, std::nullopt, std::move(text)}};
  (void)co_await send_pty_message(sender, std::move(close));
}

// Output goes out in pieces no larger than the viewer's window has room for; while it has none,
// nothing more is taken from the shell's messages, so the service's bounded channels fill and
// its reader stops reading the shell.
base::Task<bool> send_windowed_output(HostTerminalSender& sender, TerminalOutputWindow& window,
                                      protocol::PtyOutput out) {
  std::size_t at = 0;
  while (at < out.data.size()) {
    const std::uint64_t seen = window.version();
    const std::uint64_t room = window.room();
    if (room == 0) {
      co_await window.changed(seen);
      continue;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, out.data.size() - at));
    window.sent(n);
    base::Bytes piece(out.data.begin() + static_cast<std::ptrdiff_t>(at),
                      out.data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    protocol::PtyMsg msg{protocol::PtyOutput{out.term_id, std::move(piece)}};
    const bool sent = co_await send_pty_message(sender, std::move(msg));
    if (!sent) co_return false;
  }
  co_return true;
}

base::Task<void> pump_pty_output(HostTerminalSender& sender,
                                 services::pty::Receiver<protocol::PtyMsg>& messages,
                                 std::shared_ptr<TerminalOutputWindow> window) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A shell that writes faster than this host sends never lets the wait for its next message or
    // for room suspend: without a turn through the executor the pump would keep the thread (and
    // the strand) from this terminal's input, the session's other streams and their accepts.
    co_await asio::post(executor, asio::use_awaitable);
    auto msg = co_await messages.recv();
    if (!msg) co_return;
    // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
    bool sent = false;
    if (auto* out = std::get_if<protocol::PtyOutput>(&*msg); window && out != nullptr) {
      sent = co_await send_windowed_output(sender, *window, std::move(*out));
    } else {
      sent = co_await send_pty_message(sender, std::move(*msg));
    }
    if (!sent) co_return;
  }
}

// The output side of one terminal: ends with the shell's messages, a write failure or `abort`,
// then finishes the send half and says so on `done`.
base::Task<void> run_pty_output_writer(std::shared_ptr<HostTerminalSender> sender,
                                       base::Uuid term_id,
                                       services::pty::Receiver<protocol::PtyMsg> messages,
                                       std::shared_ptr<TerminalOutputWindow> window,
                                       base::Watch<bool> abort, base::Watch<bool> done) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump_pty_output(*sender, messages, std::move(window)) || abort.wait_for(is_true));
  // Within the output window the viewer has room for them; one that reads nothing at all leaves
  // them unsent.
  if (auto words = sender->take_last_words())
    (void)co_await base::with_timeout(send_last_words(*sender, term_id, std::move(*words)),
                                      kLastWordsWait);
  {
    auto guard = co_await sender->lock.lock();
    if (sender->torn) {
      (void)sender->send.abandon();
    } else {
      (void)sender->send.finish();
    }
  }
  done.send(true);
}

// The input side of one terminal: hands what waits in `queue` to the shell, in order, on a thread
// of the terminal's own (a shell that stops reading holds up only this task), and credits what
// the shell took back to a viewer that was granted a window. Ends when a write fails (the shell
// is gone or closed) or at `stop`, then says so on `done`.
base::Task<void> run_pty_input_writer(std::shared_ptr<services::RemotePtyService> pty,
                                      base::Uuid term_id, std::shared_ptr<TerminalInputQueue> queue,
                                      std::shared_ptr<HostTerminalSender> sender, bool credit,
                                      base::Watch<bool> stop, base::Watch<bool> done) {
  using namespace asio::experimental::awaitable_operators;
  asio::thread_pool input_thread(1);
  bool credit_lost = false;
  for (;;) {
    const std::uint64_t seen = queue->version();
    base::Bytes piece = queue->peek(kTerminalInputWriteBytes);
    if (piece.empty()) {
      auto woke = co_await (queue->changed(seen) || stop.wait_for(is_true));
      if (woke.index() == 1) break;
      continue;
    }
    const std::size_t size = piece.size();
    auto write = [pty, term_id, data = std::move(piece)] {
      return pty->write_input(term_id, data);
    };
    // Not raced with `stop`: the write returns once the shell is closed, which `stop` precedes.
    auto written = co_await base::spawn_blocking_on(input_thread, std::move(write));
    if (!written) break;
    const std::uint64_t due = queue->taken(size, kTerminalInputCreditStep);
    if (!credit || due == 0 || credit_lost) continue;
    protocol::PtyMsg msg{protocol::PtyOutput{term_id, {}, protocol::FlowBytes{due}}};
    // Once the send half is gone so is the viewer's reader: nothing to credit any more, but the
    // shell may still take what waits.
    credit_lost = !co_await send_pty_message(*sender, std::move(msg));
  }
  input_thread.join();
  done.send(true);
}

// The exit code and any error are of no use to anyone here.
base::Task<void> close_shell(std::shared_ptr<services::RemotePtyService> pty, base::Uuid term_id) {
  auto close = [pty = std::move(pty), term_id] { (void)pty->close_session(term_id); };
  co_await base::spawn_blocking(std::move(close));
}

// Ends the shell once its output has ended or the session goes, whatever the input side is doing:
// an input write blocked on a shell that does not read returns when the shell is closed.
base::Task<void> close_shell_on_end(std::shared_ptr<services::RemotePtyService> pty,
                                    base::Uuid term_id, base::Watch<bool> writer_done,
                                    base::Watch<bool> session_stop,
                                    base::Watch<bool> handler_done) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (writer_done.wait_for(is_true) || session_stop.wait_for(is_true) ||
                     handler_done.wait_for(is_true));
  if (r.index() == 2) co_return;
  co_await close_shell(std::move(pty), term_id);
}

base::Task<void> audit(std::shared_ptr<storage::StorageDb> db, std::string peer,
                       std::string_view outcome, std::string message) {
  auto append = [db = std::move(db), peer = std::move(peer), outcome = std::string(outcome),
                 message = std::move(message)] {
    (void)db->append_audit_log(audit::event::kPty, peer, std::nullopt, outcome, message);
  };
  co_await base::spawn_blocking(std::move(append));
}

base::Task<void> refuse_open(transport::ServiceStream& stream, const base::Uuid& term_id,
                             std::string reason) {
  const protocol::WireMessage reply{
      protocol::PtyMsg{protocol::PtyClose{term_id, -1, std::move(reason)}}};
  (void)co_await stream.send_message(reply, 1);
  (void)stream.send.finish();
}

enum class InputStep { go_on, stop };

// Credit, resizes and the close take effect at once, whatever input still waits for the shell.
InputStep apply_viewer_message(services::RemotePtyService& pty, const base::Uuid& term_id,
                               TerminalOutputWindow* window, protocol::PtyMsg& msg,
                               std::optional<base::Bytes>& input) {
  if (auto* in = std::get_if<protocol::PtyInput>(&msg)) {
    if (in->term_id != term_id) return InputStep::go_on;
    // Credit without a window offered is meaningless here: as a host without windows, ignored.
    if (window != nullptr) window->credit(protocol::flow_bytes(in->credit));
    // A credit alone has nothing for the shell.
    if (!in->data.empty()) input = std::move(in->data);
  } else if (const auto* rs = std::get_if<protocol::PtyResize>(&msg)) {
    if (rs->term_id == term_id) (void)pty.resize(term_id, rs->cols, rs->rows);
  } else if (const auto* cl = std::get_if<protocol::PtyClose>(&msg)) {
    if (cl->term_id == term_id) return InputStep::stop;
  }
  return InputStep::go_on;
}

// A word-less viewer's frames read off a stream without flow control of its own, waiting to be
// decoded: at most kTerminalReadAheadLimit bytes (or one larger frame alone) and what the
// session's budget allows. Thread-safe: the reader has a strand of its own, so that decoding on
// the handler's never leaves the stream unread.
class ViewerFramesAhead {
 public:
  explicit ViewerFramesAhead(std::shared_ptr<services::ReadBudget> budget)
      : budget_(std::move(budget)) {}
  ~ViewerFramesAhead() { drop(); }
  ViewerFramesAhead(const ViewerFramesAhead&) = delete;
  ViewerFramesAhead& operator=(const ViewerFramesAhead&) = delete;

  // Keeps `frame` unless that passes either bound, which overruns: everything kept is dropped,
  // and so is whatever comes after.
  void push(protocol::WireFrame frame) {
    {
      std::lock_guard lock(mutex_);
      if (overrun_) return;
      const std::uint64_t size = protocol::WireFrame::kHeaderLen + frame.payload_len();
      const bool fits = frames_.empty() || size <= kTerminalReadAheadLimit - bytes_;
      if (fits && (!budget_ || budget_->try_take(size))) {
        bytes_ += size;
        frames_.push_back(std::move(frame));
      } else {
        overrun_ = true;
        drop_locked();
      }
    }
    changes_.send(0);
  }
  // The stream ended: nothing more comes after what is kept.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changes_.send(0);
  }
  // The handler is done: what is kept goes, and so does whatever comes.
  void stop() {
    std::lock_guard lock(mutex_);
    overrun_ = true;
    drop_locked();
  }

  struct Next {
    std::optional<protocol::WireFrame> frame;
    bool ended = false;    // and nothing more is kept
    bool overrun = false;  // whatever was kept
  };
  Next pop() {
    std::lock_guard lock(mutex_);
    if (overrun_) return {std::nullopt, false, true};
    if (frames_.empty()) return {std::nullopt, ended_, false};
    Next next{std::move(frames_.front())};
    frames_.pop_front();
    const std::uint64_t size = protocol::WireFrame::kHeaderLen + next.frame->payload_len();
    bytes_ -= size;
    if (budget_) budget_->give_back(size);
    return next;
  }
  // Changes on every push and end; read before pop() so that none is missed.
  std::uint64_t version() const { return changes_.version(); }
  base::Task<void> changed(std::uint64_t seen) const { (void)co_await changes_.changed(seen); }

 private:
  void drop() {
    std::lock_guard lock(mutex_);
    drop_locked();
  }
  void drop_locked() {
    frames_.clear();
    if (budget_) budget_->give_back(bytes_);
    bytes_ = 0;
  }

  const std::shared_ptr<services::ReadBudget> budget_;
  mutable std::mutex mutex_;
  std::deque<protocol::WireFrame> frames_;  // under mutex_
  std::uint64_t bytes_ = 0;                 // under mutex_: all of it taken from budget_
  bool ended_ = false;                      // under mutex_
  bool overrun_ = false;                    // under mutex_
  base::Watch<std::uint64_t> changes_{0};
};

// Reads the viewer's frames into `ahead` until the stream ends, then keeps the receive half (whose
// end may reset the whole stream on the multiplexer) until `stop`. Past the bound it reads on and
// drops what comes, so the multiplexer never resets the stream under the host's last words.
base::Task<void> read_viewer_frames_ahead(transport::ServiceRecvStream recv,
                                          std::shared_ptr<ViewerFramesAhead> ahead,
                                          base::Watch<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto next = co_await (transport::recv_service_frame(recv) || stop.wait_for(is_true));
    if (next.index() != 0) co_return;
    auto& frame = std::get<0>(next);
    if (frame) {
      ahead->push(std::move(*frame));
      continue;
    }
    // A bad frame is skipped, as the handler skips a bad message.
    if (frame.error().kind() == transport::TransportError::Kind::protocol) continue;
    break;
  }
  ahead->end();
  (void)co_await stop.wait_for(is_true);
}

}  // namespace

base::Task<void> handle_host_pty_stream(transport::ServiceStream stream, HostPtyContext ctx) {
  using namespace asio::experimental::awaitable_operators;
  CounterHold running(ctx.in_flight);
  auto first = co_await base::with_timeout(stream.recv_message(), ctx.timing.first_request);
  if (!first || !*first) co_return;
  const auto* pty_msg = std::get_if<protocol::PtyMsg>(&**first);
  const auto* open = pty_msg != nullptr ? std::get_if<protocol::PtyOpen>(pty_msg) : nullptr;
  if (open == nullptr) co_return;
  const base::Uuid term_id = open->term_id;
  const std::optional<std::string> shell = open->shell;
  std::shared_ptr<TerminalOutputWindow> window;
  if (const auto bytes = protocol::flow_bytes(open->window); bytes > 0 && ctx.honour_windows)
    window = std::make_shared<TerminalOutputWindow>(bytes);
  const auto open_promise = open->input_window.value_or(protocol::InputWindowPromise{});

  if (ctx.mode != protocol::SessionMode::Control && ctx.mode != protocol::SessionMode::Terminal) {
    const auto mode = protocol::display_text(ctx.mode);
    std::string reason = fmt::format("当前会话模式 ({}) 禁止打开远端终端", mode);
    co_await refuse_open(stream, term_id, std::move(reason));
    std::string text =
        fmt::format(fmt::runtime(audit::msg::kPtyModeForbidden), mode, optional_debug_text(shell));
    co_await audit(ctx.db, ctx.peer_id, audit::outcome::kDenied, std::move(text));
    co_return;
  }
  const CounterHold terminal(ctx.open_terminals);
  if (terminal.before >= kMaxTerminalsPerSession) {
    std::string reason = fmt::format("单会话并发远端终端数已达上限 ({})", kMaxTerminalsPerSession);
    co_await refuse_open(stream, term_id, reason);
    co_await audit(ctx.db, ctx.peer_id, audit::outcome::kDenied, std::move(reason));
    co_return;
  }

  const auto cols = open->cols;
  const auto rows = open->rows;
  auto open_shell = [pty = ctx.pty, term_id, cols, rows, shell] {
    return pty->open_session(term_id, cols, rows, shell);
  };
  auto opened = co_await base::spawn_blocking(std::move(open_shell));
  if (!opened) {
    std::string text = opened.error().message();
    std::string row =
        fmt::format(fmt::runtime(audit::msg::kPtyOpenFailed), optional_debug_text(shell), text);
    co_await refuse_open(stream, term_id, std::move(text));
    co_await audit(ctx.db, ctx.peer_id, audit::outcome::kDenied, std::move(row));
    co_return;
  }
  std::string row = fmt::format(fmt::runtime(audit::msg::kPtyOpened), opened->opened.shell_name);
  co_await audit(ctx.db, ctx.peer_id, audit::outcome::kOk, std::move(row));
  // Only a viewer that said it keeps to an input window is granted one: a viewer from before input
  // windows offers an output window too, but sends a paste as one message of any size.
  const bool input_window = open_promise.kept && ctx.honour_windows;
  if (input_window) opened->opened.window = protocol::FlowBytes{kTerminalInputWindow};
  const protocol::WireMessage opened_msg{protocol::PtyMsg{opened->opened}};
  auto sent = co_await stream.send_message(opened_msg, 1);

  auto ex = co_await asio::this_coro::executor;
  base::Watch<bool> abort_writer{false};
  base::Watch<bool> writer_done{false};
  base::Watch<bool> handler_done{false};
  base::Watch<bool> input_done{false};
  if (sent) {
    auto sender = std::make_shared<HostTerminalSender>(std::move(stream.send));
    auto queue = input_window ? std::make_shared<TerminalInputQueue>(kTerminalInputWindow)
                              : std::make_shared<TerminalInputQueue>(kTerminalHeldInputLimit,
                                                                     ctx.input_budget);
    asio::co_spawn(ex,
                   run_pty_output_writer(sender, term_id, std::move(opened->messages), window,
                                         abort_writer, writer_done),
                   asio::detached);
    asio::co_spawn(ex,
                   run_pty_input_writer(ctx.pty, term_id, queue, sender, input_window, handler_done,
                                        input_done),
                   asio::detached);
    asio::co_spawn(
        ex, close_shell_on_end(ctx.pty, term_id, writer_done, ctx.session_stop, handler_done),
        asio::detached);

    // The viewer's messages are read as they come; input waits for the shell in the bounded
    // queue. For a viewer granted an input window, only an input message that finds the queue
    // full waits here, and nothing more is read meanwhile: a viewer keeping to its window never
    // sends one. A viewer without one sends its input as fast as the stream takes it, with its
    // output credit, resizes and close behind: it is never held, so its output keeps to the
    // window and its close always ends the shell; input past what the host keeps for it ends the
    // terminal instead, with the reason as its last line.
    std::optional<base::Bytes> input;
    bool input_not_taken = false;
    // Where the stream does not hold such a viewer back, its frames are read as they come, and
    // only decoded here.
    std::shared_ptr<ViewerFramesAhead> ahead;
    base::Watch<bool> stop_reading{false};
    if (!input_window && ctx.read_ahead &&
        stream.recv.limit_unread(kTerminalReadAheadLimit, [] {})) {
      ahead = std::make_shared<ViewerFramesAhead>(ctx.input_budget);
      asio::co_spawn(asio::make_strand(ctx.read_ahead),
                     read_viewer_frames_ahead(std::move(stream.recv), ahead, stop_reading),
                     asio::detached);
    }
    for (;;) {
      if (input && !input_window) {
        if (!queue->push_within(*input)) {
          input_not_taken = true;
          break;
        }
        input.reset();
        continue;
      }
      if (input) {
        const std::uint64_t seen = queue->version();
        if (queue->try_push(*input)) {
          input.reset();
          if (window) window->let_go(false);
          continue;
        }
        if (window) window->let_go(true);
        auto woke = co_await (queue->changed(seen) || writer_done.wait_for(is_true) ||
                              ctx.session_stop.wait_for(is_true) || input_done.wait_for(is_true));
        if (woke.index() != 0) break;
        continue;
      }
      std::optional<protocol::WireMessage> received;
      if (ahead) {
        // What was read ahead is decoded without waiting for anything: a turn through the
        // executor before each frame lets this terminal's writers, the shell's close at the
        // session's end and the engine's other work run meanwhile, and an end that came is seen
        // before more is decoded.
        co_await asio::post(ex, asio::use_awaitable);
        if (writer_done.get() || ctx.session_stop.get() || input_done.get()) break;
        const std::uint64_t seen = ahead->version();
        auto next = ahead->pop();
        if (next.overrun) {
          input_not_taken = true;
          break;
        }
        if (next.ended) break;
        if (!next.frame) {
          auto woke = co_await (ahead->changed(seen) || writer_done.wait_for(is_true) ||
                                ctx.session_stop.wait_for(is_true) || input_done.wait_for(is_true));
          if (woke.index() != 0) break;
          continue;
        }
        auto decoded = protocol::WireMessage::from_wire_frame(*next.frame);
        if (!decoded) continue;
        received = std::move(*decoded);
      } else {
        auto next = co_await (stream.recv_message() || writer_done.wait_for(is_true) ||
                              ctx.session_stop.wait_for(is_true) || input_done.wait_for(is_true));
        if (next.index() != 0) break;
        auto& got = std::get<0>(next);
        if (!got) {
          if (got.error().kind() == transport::TransportError::Kind::protocol) continue;
          break;
        }
        received = std::move(*got);
      }
      auto* msg = std::get_if<protocol::PtyMsg>(&*received);
      if (msg == nullptr) continue;
      if (apply_viewer_message(*ctx.pty, term_id, window.get(), *msg, input) == InputStep::stop)
        break;
    }
    // What was read ahead and not decoded goes now, and with it what it took of the budget; the
    // reader drops whatever comes until the receive half may go.
    if (ahead) ahead->stop();
    handler_done.send(true);
    if (input_not_taken) sender->set_last_words(kTerminalInputNotTakenText);
    abort_writer.send(true);
    // Closing the shell ends an input write that waits for it.
    co_await close_shell(ctx.pty, term_id);
    co_await input_done.wait_for(is_true);
    // The receive half goes with this frame (or the reader, once told to stop), and on the
    // multiplexer its end may reset the whole stream: the last words must be out first (the
    // writer gives them a bounded time).
    if (input_not_taken) co_await writer_done.wait_for(is_true);
    stop_reading.send(true);
  } else {
    co_await close_shell(ctx.pty, term_id);
  }
}

}  // namespace live

// ---- viewer operations ----

base::Task<DaemonResult<OpenedRemoteTerminal>> LiveRemoteEngine::open_remote_terminal_with_shell(
    base::Uuid session_id, std::uint16_t cols, std::uint16_t rows,
    std::optional<std::string> shell) {
  if (must_enter(co_await asio::this_coro::executor))
    co_return co_await enter(
        open_remote_terminal_with_shell(session_id, cols, rows, std::move(shell)));
  auto session = sessions().outbound().get(session_id);
  if (!session) {
    co_return std::unexpected(
        DaemonError::not_found(fmt::format("session {} not found", session_id.to_string())));
  }
  ConnectionPtr conn = (*session)->current_connection();
  if (!conn) co_return std::unexpected(DaemonError::ipc("打开 CH-4 终端流失败: connection closed"));
  auto stream = co_await conn->open_service_stream(protocol::ChannelId::Terminal);
  if (!stream) {
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("打开 CH-4 终端流失败: {}", stream.error().message())));
  }
  const base::Uuid term_id = base::Uuid::random_v4();
  std::optional<std::string> wanted;
  if (shell) {
    const auto trimmed = protocol::trim_unicode_whitespace(*shell);
    if (!trimmed.empty()) wanted = std::string(trimmed);
  }
  const std::uint64_t window =
      std::clamp<std::uint64_t>(env.terminal_window, 1, kTerminalBufferLimit);
  const protocol::WireMessage open{protocol::PtyMsg{protocol::PtyOpen{
      term_id, std::max<std::uint16_t>(cols, 10), std::max<std::uint16_t>(rows, 4), wanted,
      protocol::FlowBytes{window},
      env.terminal_input_word ? std::optional{protocol::InputWindowPromise{true}} : std::nullopt}}};
  if (auto sent = co_await stream->send_message(open, 1); !sent) {
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("请求打开远端终端失败: {}", sent.error().message())));
  }
  auto reply = co_await base::with_timeout(stream->recv_message(), env.terminal_timing.open_reply);
  if (!reply) co_return std::unexpected(DaemonError::ipc("远端终端启动超时"));
  if (!*reply) {
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("远端终端响应失败: {}", reply->error().message())));
  }
  const auto* pty = std::get_if<protocol::PtyMsg>(&**reply);
  const auto* opened = pty != nullptr ? std::get_if<protocol::PtyOpened>(pty) : nullptr;
  if (opened == nullptr) {
    const auto* close = pty != nullptr ? std::get_if<protocol::PtyClose>(pty) : nullptr;
    if (close != nullptr && close->reason &&
        !protocol::trim_unicode_whitespace(*close->reason).empty()) {
      co_return std::unexpected(
          DaemonError::ipc(fmt::format("远端终端启动被拒：{}", *close->reason)));
    }
    if (close != nullptr) {
      const std::string code =
          close->exit_code ? fmt::format("Some({})", *close->exit_code) : std::string("None");
      co_return std::unexpected(
          DaemonError::ipc(fmt::format("远端终端启动被拒（退出码: {}）", code)));
    }
    co_return std::unexpected(
        DaemonError::ipc(fmt::format("远端终端启动被拒: {}", live::message_debug_text(**reply))));
  }
  OpenedRemoteTerminal result{term_id, opened->shell_name, opened->os};

  auto handle = std::make_shared<RemotePtyHandle>();
  handle->writer = std::move(stream->send);
  handle->credit_step = std::max<std::uint64_t>(window / 4, 1);
  handle->input_window = protocol::flow_bytes(opened->window);
  // Over a transport that cannot hold the host back, output nobody reads would pile up without
  // end (and take what the session's other streams need): the terminal ends at its own bound.
  (void)stream->recv.limit_unread(kTerminalUnreadLimit,
                                  [weak = std::weak_ptr<RemotePtyHandle>(handle)] {
                                    if (auto h = weak.lock()) h->end_unread();
                                  });
  (*session)->terminals.insert(term_id, handle);
  // The session ended while this terminal opened: it goes where its session's other terminals
  // went, ended and readable, rather than stay in a session nobody finds any more.
  if ((*session)->terminals_handed_over.load()) sessions().keep_ended_terminals(**session);
  asio::co_spawn(asio::make_strand(executor),
                 live::run_terminal_reader(*session, handle, std::move(stream->recv)),
                 asio::detached);
  asio::co_spawn(asio::make_strand(executor), live::run_terminal_credit(*session, handle, term_id),
                 asio::detached);
  co_return result;
}

namespace {

struct TerminalRef {
  std::shared_ptr<OutboundSession> session;
  std::shared_ptr<RemotePtyHandle> handle;
};

DaemonResult<TerminalRef> find_live_terminal(const LiveRemoteEngine& engine,
                                             const base::Uuid& session_id,
                                             const base::Uuid& term_id) {
  auto session = engine.sessions().outbound().get(session_id);
  if (!session) {
    return std::unexpected(
        DaemonError::not_found(fmt::format("session {} not found", session_id.to_string())));
  }
  auto handle = (*session)->terminals.get(term_id);
  if (!handle) {
    return std::unexpected(
        DaemonError::not_found(fmt::format("terminal {} not found", term_id.to_string())));
  }
  return TerminalRef{std::move(*session), std::move(*handle)};
}

// A terminal of a live session, else one kept after its session ended (session left empty).
DaemonResult<TerminalRef> find_terminal(const LiveRemoteEngine& engine,
                                        const base::Uuid& session_id, const base::Uuid& term_id) {
  auto found = find_live_terminal(engine, session_id, term_id);
  if (found) return found;
  if (auto kept = engine.sessions().ended_terminal(session_id, term_id)) {
    return TerminalRef{nullptr, std::move(kept)};
  }
  return found;
}

}  // namespace

base::Task<DaemonResult<void>> LiveRemoteEngine::write_remote_terminal(base::Uuid session_id,
                                                                       base::Uuid term_id,
                                                                       std::string data) {
  if (must_enter(co_await asio::this_coro::executor))
    co_return co_await enter(write_remote_terminal(session_id, term_id, std::move(data)));
  auto found = find_live_terminal(*this, session_id, term_id);
  if (!found) co_return std::unexpected(found.error());
  co_return co_await live::send_terminal_input(*found->session, *found->handle, term_id,
                                               std::move(data));
}

base::Task<DaemonResult<void>> LiveRemoteEngine::resize_remote_terminal(base::Uuid session_id,
                                                                        base::Uuid term_id,
                                                                        std::uint16_t cols,
                                                                        std::uint16_t rows) {
  if (must_enter(co_await asio::this_coro::executor))
    co_return co_await enter(resize_remote_terminal(session_id, term_id, cols, rows));
  auto found = find_live_terminal(*this, session_id, term_id);
  if (!found) co_return std::unexpected(found.error());
  // A storm of resizes sends the newest size as each frame goes, not one frame per call: a frame
  // per call would queue output credit and the close behind sizes nobody needs any more.
  auto& h = *found->handle;
  auto size = h.offer_size(std::max<std::uint16_t>(cols, 10), std::max<std::uint16_t>(rows, 4));
  for (; size; size = h.next_size()) {
    protocol::PtyMsg msg{protocol::PtyResize{term_id, size->first, size->second}};
    auto sent = co_await live::send_terminal_frame(h, std::move(msg), "调整终端尺寸失败: ");
    if (!sent) {
      h.size_not_sent();
      co_return sent;
    }
  }
  co_return DaemonResult<void>{};
}

base::Task<DaemonResult<void>> LiveRemoteEngine::close_remote_terminal(base::Uuid session_id,
                                                                       base::Uuid term_id) {
  if (must_enter(co_await asio::this_coro::executor))
    co_return co_await enter(close_remote_terminal(session_id, term_id));
  // What an ended session left of the terminal goes unread.
  const auto kept = sessions().take_ended_terminal(session_id, term_id);
  if (kept) kept->mark_closed();
  auto session = sessions().outbound().get(session_id);
  if (!session) {
    if (kept) co_return DaemonResult<void>{};
    co_return std::unexpected(
        DaemonError::not_found(fmt::format("session {} not found", session_id.to_string())));
  }
  auto handle = (*session)->terminals.remove(term_id);
  if (!handle) co_return DaemonResult<void>{};
  auto& h = **handle;
  h.mark_closed();
  co_await live::send_terminal_close(h, term_id, env.terminal_timing.close_send);
  co_return DaemonResult<void>{};
}

DaemonResult<PolledTerminalBytes> LiveRemoteEngine::poll_remote_terminal_bytes(
    const base::Uuid& session_id, const base::Uuid& term_id) {
  auto found = find_terminal(*this, session_id, term_id);
  if (!found) return std::unexpected(found.error());
  // The flag first: once it reads true the reader has appended its last bytes.
  const bool closed = found->handle->closed.load();
  PolledTerminalBytes out{found->handle->take_output(), closed};
  if (closed) {
    if (found->session) {
      found->session->terminals.remove_if(
          [&](const base::Uuid& k, const std::shared_ptr<RemotePtyHandle>& v) {
            return k == term_id && v == found->handle;
          });
    }
    (void)sessions().take_ended_terminal(session_id, term_id, found->handle);
  }
  return out;
}

std::shared_ptr<RemotePtyHandle> LiveRemoteEngine::remote_terminal(
    const base::Uuid& session_id, const base::Uuid& term_id) const {
  auto found = find_terminal(*this, session_id, term_id);
  return found ? std::move(found->handle) : nullptr;
}

DaemonResult<PolledTerminalText> LiveRemoteEngine::poll_remote_terminal_output(
    const base::Uuid& session_id, const base::Uuid& term_id) {
  auto bytes = poll_remote_terminal_bytes(session_id, term_id);
  if (!bytes) return std::unexpected(bytes.error());
  return PolledTerminalText{live::utf8_lossy(bytes->data), bytes->closed};
}

std::string LiveRemoteEngine::quillton_handoff_uri_for_host() const {
  return services::pty::quillton_pty_handoff_uri(device_id.as_str(), "terminal", "",
                                                 fmt::format("{}:{}", lan_ipv4, bound_port));
}

}  // namespace tarnwick::engine
