#pragma once
// The development shell's server: the embedded page over HTTP on 127.0.0.1 with the page's
// content-security policy, and (with a dispatcher) the page's invoke, replies and events over one
// WebSocket. Browsers do not hold WebSockets to the same-origin rule, so the socket takes only
// upgrades whose Origin is the server's own and whose URL carries the token made at start:
// otherwise any page in a local browser could drive the engine.
//
// WebSocket messages, text unless said otherwise:
//   page -> shell  {"id":N,"cmd":"get_status","args":{...}}
//                  {"id":N,"listen":"tarnwick://frame-ready"}   {"id":N,"unlisten":"..."}
//   shell -> page  {"id":N,"ok":<JSON>}   {"id":N,"err":<JSON>}   {"event":"...","payload":<JSON>}
//                  raw bytes: a binary message, the call's id as 8 bytes little-endian, then the
//                  bytes
// A message that is not such an object, or has no usable id, is answered with {"id":null,...}
// and otherwise dropped; one larger than the limit closes that socket.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/lib/app_state.hpp"
#include "app/lib/dispatcher.hpp"
#include "base/result.hpp"

namespace tarnwick::app::devshell {

struct ServerOptions {
  std::uint16_t port = 0;  // on 127.0.0.1; 0 = any free port
  std::string token;       // required in the socket's URL (?token=...)
  // Serves the page alone (no socket) when null. Must outlive the server.
  Dispatcher* dispatcher = nullptr;
  // As the window shell's request body bound: a 2 MB paste is one call, and as JSON text it may
  // take up to six times its size (control characters written as \u00XX).
  std::size_t max_message_bytes = 16u << 20;
  std::size_t max_calls_in_flight = 64;       // per socket; more are answered with an error
  std::size_t max_queued_bytes = 64u << 20;  // per socket; a reader this far behind is closed
};

class Server {
 public:
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  // "http://127.0.0.1:<port>"
  virtual std::string origin() const = 0;
  // To every socket listening to `event`; any thread. `payload_json` is one JSON value.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // Closes the listener and every connection; any thread.
  virtual void stop() = 0;
};

// Listens at once; the server runs on `io`'s threads.
base::Result<std::shared_ptr<Server>, std::string> start_server(base::asio::io_context& io,
                                                                 ServerOptions options);

// A random token for the socket's URL (32 hex digits).
std::string make_token();

// The handle the development shell gives commands: events go to the server's sockets, window and
// tray requests are only logged, exit calls `on_exit`.
class ServerAppHandle final : public AppHandle {
 public:
  explicit ServerAppHandle(std::function<void(int)> on_exit) : on_exit_(std::move(on_exit)) {}
  void attach(std::shared_ptr<Server> server);

  void emit(std::string_view event, std::string_view payload_json) override;
  void exit(int status) override;
  void show_main_window() override;
  void hide_main_window() override;
  void focus_main_window() override;
  void set_tray_tooltip(std::string_view text) override;

 private:
  std::function<void(int)> on_exit_;
  std::mutex mutex_;
  std::shared_ptr<Server> server_;
};

}  // namespace tarnwick::app::devshell
