#pragma once
// TransportError: the one error type of the transport library. Lower libraries' errors and the
// QUIC kinds are nested unchanged; message() gives the fixed English display text.
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "base/result.hpp"

namespace tarnwick::protocol {
class ProtocolError;
}
namespace tarnwick::crypto {
class CryptoError;
}
struct ngtcp2_connection_close_error;

namespace tarnwick::transport {

// An operating-system I/O failure: the error code gives its kind, `text` what is shown.
struct IoError {
  std::error_code code;
  std::string text;

  IoError() = default;
  explicit IoError(std::error_code ec) : code(ec), text(ec.message()) {}
  IoError(std::error_code ec, std::string t) : code(ec), text(std::move(t)) {}
  // An I/O failure found by our own code (for example a truncated reply) rather than the OS.
  static IoError other(std::string t) {
    return IoError(std::make_error_code(std::errc::io_error), std::move(t));
  }
  const std::string& message() const { return text; }
};

// --- QUIC error kinds, defined over ngtcp2's library codes (NGTCP2_ERR_*) and the wire codes of
// CONNECTION_CLOSE / RESET_STREAM / STOP_SENDING. The runtime maps ngtcp2 results into these.

// Why a QUIC connection could not be used any more.
struct QuicConnectionError {
  enum class Reason : std::uint8_t {
    version_mismatch,    // no common QUIC version (NGTCP2_ERR_RECV_VERSION_NEGOTIATION, ...)
    transport_error,     // CONNECTION_CLOSE with a transport error code, from either side
    application_closed,  // the peer closed with an application error code
    reset,               // stateless reset received
    timed_out,           // idle time-out (NGTCP2_ERR_IDLE_CLOSE) or handshake time-out
    locally_closed,      // this side closed the connection (or the endpoint closed)
    crypto,              // TLS failure during the handshake (NGTCP2_ERR_CRYPTO); see tls_alert
    library,             // any other ngtcp2 failure; see lib_error
  };
  Reason reason = Reason::library;
  int lib_error = 0;       // NGTCP2_ERR_* when the local stack raised it, else 0
  std::uint64_t code = 0;  // wire error code (transport or application)
  std::uint8_t tls_alert = 0;
  std::string detail;  // reason phrase of the peer, or a local note

  // From a negative ngtcp2 library return value.
  static QuicConnectionError from_lib_error(int lib_error, std::uint8_t tls_alert = 0);
  // From the close information ngtcp2 reports (ngtcp2_conn_get_connection_close_error).
  static QuicConnectionError from_close(const ngtcp2_connection_close_error& close);
  std::string message() const;
};

// Why a connection could not even be started.
struct QuicConnectError {
  enum class Reason : std::uint8_t {
    endpoint_stopping,
    too_many_connections,
    invalid_server_name,
    invalid_remote_address,
    unsupported_version,
    library,  // ngtcp2 refused to create the connection; see lib_error
  };
  Reason reason = Reason::library;
  int lib_error = 0;
  std::string detail;
  std::string message() const;
};

// A failed stream write.
struct QuicWriteError {
  enum class Reason : std::uint8_t {
    stopped,          // the peer sent STOP_SENDING with `code`
    connection_lost,  // see `connection`
    closed_stream,    // the stream was already finished or reset locally
    zero_rtt_rejected,
  };
  Reason reason = Reason::closed_stream;
  std::uint64_t code = 0;
  std::optional<QuicConnectionError> connection;
  std::string message() const;
};

// A failed stream read.
struct QuicReadError {
  enum class Reason : std::uint8_t {
    reset,            // the peer sent RESET_STREAM with `code`
    connection_lost,  // see `connection`
    closed_stream,    // the stream was already stopped locally
    zero_rtt_rejected,
  };
  Reason reason = Reason::closed_stream;
  std::uint64_t code = 0;
  std::optional<QuicConnectionError> connection;
  std::string message() const;
};

// An exact read that could not be completed.
struct QuicReadExactError {
  enum class Reason : std::uint8_t { finished_early, read };
  Reason reason = Reason::finished_early;
  std::uint64_t bytes_read = 0;       // finished_early: what arrived before the end
  std::optional<QuicReadError> read;  // Reason::read
  std::string message() const;
};

// A datagram that could not be sent.
struct QuicDatagramError {
  enum class Reason : std::uint8_t {
    unsupported_by_peer,  // the peer's max_datagram_frame_size is 0
    disabled,             // datagrams are off locally
    too_large,            // larger than the current maximum payload
    connection_lost,      // see `connection`
  };
  Reason reason = Reason::disabled;
  std::optional<QuicConnectionError> connection;
  std::string message() const;
};

class TransportError {
 public:
  // Declaration order of the variants; nothing stores these numbers.
  enum class Kind : std::uint8_t {
    io,
    protocol,
    crypto,
    quic_connect,
    quic_connection,
    quic_write,
    quic_read,
    quic_read_exact,
    quic_datagram,
    invalid_fec_config,
    fec_insufficient_shards,
    fec_decode,
    stun,
    all_candidates_failed,
    proxy,
    timeout,
    channel_closed,
    unexpected_message,
  };

  struct FecShortfall {
    std::uint64_t needed = 0;
    std::uint64_t got = 0;
  };

  // Conversions: each nests its source unchanged.
  TransportError(IoError e);                         // NOLINT(google-explicit-constructor)
  TransportError(std::error_code ec);                // NOLINT(google-explicit-constructor)
  TransportError(boost::system::error_code ec);      // NOLINT(google-explicit-constructor)
  TransportError(const protocol::ProtocolError& e);  // NOLINT(google-explicit-constructor)
  TransportError(const crypto::CryptoError& e);      // NOLINT(google-explicit-constructor)
  TransportError(QuicConnectError e);                // NOLINT(google-explicit-constructor)
  TransportError(QuicConnectionError e);             // NOLINT(google-explicit-constructor)
  TransportError(QuicWriteError e);                  // NOLINT(google-explicit-constructor)
  TransportError(QuicReadError e);                   // NOLINT(google-explicit-constructor)
  TransportError(QuicReadExactError e);              // NOLINT(google-explicit-constructor)
  TransportError(QuicDatagramError e);               // NOLINT(google-explicit-constructor)

  static TransportError invalid_fec_config(std::string text);
  static TransportError fec_insufficient_shards(std::uint64_t needed, std::uint64_t got);
  static TransportError fec_decode(std::string text);
  static TransportError stun(std::string text);
  static TransportError all_candidates_failed(std::string text);
  static TransportError proxy(std::string text);
  static TransportError timeout(std::string text);
  static TransportError channel_closed(std::string text);
  static TransportError unexpected_message(std::string text);
  // The TLS-configuration error of the crypto library, nested as Kind::crypto.
  static TransportError crypto_tls(std::string text);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  std::string message() const;

  // Payload access: null when the error is of another kind.
  const IoError* io_error() const { return std::get_if<0>(&value_); }
  const protocol::ProtocolError* protocol_error() const;
  const crypto::CryptoError* crypto_error() const;
  const QuicConnectError* quic_connect_error() const { return std::get_if<3>(&value_); }
  const QuicConnectionError* quic_connection_error() const { return std::get_if<4>(&value_); }
  const QuicWriteError* quic_write_error() const { return std::get_if<5>(&value_); }
  const QuicReadError* quic_read_error() const { return std::get_if<6>(&value_); }
  const QuicReadExactError* quic_read_exact_error() const { return std::get_if<7>(&value_); }
  const QuicDatagramError* quic_datagram_error() const { return std::get_if<8>(&value_); }
  const FecShortfall* fec_shortfall() const { return std::get_if<10>(&value_); }
  // The text of the text kinds (invalid_fec_config, fec_decode, stun, ... unexpected_message).
  const std::string* text() const;

 private:
  // A lower library's error, kept whole and shared (errors are copied between tasks).
  template <class E>
  struct Nested {
    std::shared_ptr<const E> value;
    std::string text;
  };
  struct Text {
    std::string text;
  };
  using Value = std::variant<IoError, Nested<protocol::ProtocolError>, Nested<crypto::CryptoError>,
                             QuicConnectError, QuicConnectionError, QuicWriteError, QuicReadError,
                             QuicReadExactError, QuicDatagramError, Text, FecShortfall, Text, Text,
                             Text, Text, Text, Text, Text>;

  template <std::size_t I, class... A>
  static TransportError make(A&&... a) {
    return TransportError(Value(std::in_place_index<I>, std::forward<A>(a)...));
  }
  explicit TransportError(Value v) : value_(std::move(v)) {}

  Value value_;
};

template <class T>
using TransportResult = base::Result<T, TransportError>;

}  // namespace tarnwick::transport
