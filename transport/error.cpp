/*
 * Sorts QUIC failures into a small set of reasons, wraps them with I/O, protocol, crypto and FEC
 * failures in one variant, and renders the result as text. Raw ngtcp2 return values and received
 * close frames enter through the two QuicConnectionError factories; the TransportError
 * constructors and named factories then store an error at a fixed variant index. That index ties
 * the parts together: kind() casts it to the enum, the accessors test it, and message() uses it to
 * pick a prefix. Alternatives, enum and prefix table must therefore keep the same order.
 */
#include "transport/error.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <string_view>

#include "crypto/error.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::transport {

namespace {

// An empty detail adds nothing, so a message never ends in a dangling colon.
std::string with_detail(std::string base, const std::string& detail) {
  if (!detail.empty()) base += ": " + detail;
  return base;
}

}  // namespace

// Sorts on the library code alone; `code` stays 0 except for TLS failures, since the other cases
// carry no wire code here. A code without its own case becomes Reason::library, where message()
// prints the number, so nothing is lost by leaving one out.
QuicConnectionError QuicConnectionError::from_lib_error(int lib_error, std::uint8_t tls_alert) {
  QuicConnectionError e;
  e.lib_error = lib_error;
  e.tls_alert = tls_alert;
  switch (lib_error) {
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      e.reason = Reason::version_mismatch;
      break;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      e.reason = Reason::timed_out;
      break;
    case NGTCP2_ERR_CRYPTO:
      e.reason = Reason::crypto;
      // ngtcp2 sends CRYPTO_ERROR (0x100 + alert) for a TLS failure.
      e.code = NGTCP2_CRYPTO_ERROR | tls_alert;
      break;
    case NGTCP2_ERR_CLOSING:
      e.reason = Reason::locally_closed;
      break;
    default:
      e.reason = Reason::library;
      break;
  }
  // Set for all reasons, though message() shows it only for some: an idle close reads just "timed
  // out", while the ngtcp2 text stays available in `detail`.
  e.detail = ngtcp2_strerror(lib_error);
  return e;
}

// Here `lib_error` stays 0, because the cause is a close frame and not a library return value. The
// close type is examined before the code, so an application code that happens to be 0x12a is
// reported as application_closed and not as a TLS alert.
QuicConnectionError QuicConnectionError::from_close(const ngtcp2_connection_close_error& close) {
  QuicConnectionError e;
  e.code = close.error_code;
  if (close.reason != nullptr && close.reasonlen > 0) {
    // Copied by length because the reason phrase is a byte range with no terminating NUL, and the
    // copy lets the error outlive `close`.
    e.detail.assign(reinterpret_cast<const char*>(close.reason), close.reasonlen);
  }
  switch (close.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      e.reason = Reason::application_closed;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      e.reason = Reason::version_mismatch;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      e.reason = Reason::timed_out;
      break;
    default:
      // TLS alerts fill the range 0x100 to 0x1ff with the alert in the low byte: 0x12a masks to
      // 0x100, and its low byte 0x2a is alert 42. The 64-bit mask keeps the high bits in the
      // comparison, so a larger code ending in the same bytes doesn't match.
      if ((close.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        e.reason = Reason::crypto;
        e.tls_alert = static_cast<std::uint8_t>(close.error_code & 0xff);
      } else {
        e.reason = Reason::transport_error;
      }
      break;
  }
  return e;
}

// Only reasons whose text depends on the particular failure add the code or detail; the others
// give a fixed phrase and drop `detail`. Reason::library leaves the switch for the return at the
// end, which also serves as the result the compiler needs after a switch without a default.
std::string QuicConnectionError::message() const {
  switch (reason) {
    case Reason::version_mismatch:
      return "peer doesn't support any known protocol";
    case Reason::transport_error:
      return with_detail(fmt::format("transport error 0x{:x}", code), detail);
    case Reason::application_closed:
      return with_detail(fmt::format("closed by peer: {}", code), detail);
    case Reason::reset:
      return "reset by peer";
    case Reason::timed_out:
      return "timed out";
    case Reason::locally_closed:
      return "closed";
    case Reason::crypto:
      return with_detail(fmt::format("TLS handshake failed (alert {})", tls_alert), detail);
    case Reason::library:
      break;
  }
  return with_detail(fmt::format("QUIC library error {}", lib_error), detail);
}

std::string QuicConnectError::message() const {
  switch (reason) {
    case Reason::endpoint_stopping:
      return "endpoint stopping";
    case Reason::too_many_connections:
      return "too many connections";
    case Reason::invalid_server_name:
      return with_detail("invalid server name", detail);
    case Reason::invalid_remote_address:
      return with_detail("invalid remote address", detail);
    case Reason::unsupported_version:
      return "unsupported QUIC version";
    case Reason::library:
      break;
  }
  return with_detail(fmt::format("QUIC library error {}", lib_error), detail);
}

namespace {

// Shared by the write, read and datagram errors. The nested connection is optional, so without one
// the text stops at the bare phrase; with an idle time-out it reads "connection lost: timed out".
std::string lost(const std::optional<QuicConnectionError>& c) {
  return c ? "connection lost: " + c->message() : std::string("connection lost");
}

}  // namespace

std::string QuicWriteError::message() const {
  switch (reason) {
    case Reason::stopped:
      return fmt::format("sending stopped by peer: error {}", code);
    case Reason::connection_lost:
      return lost(connection);
    case Reason::closed_stream:
      return "closed stream";
    case Reason::zero_rtt_rejected:
      return "0-RTT rejected";
  }
  // All listed reasons return inside the switch; this line only covers a value outside the
  // enumerators.
  return "closed stream";
}

std::string QuicReadError::message() const {
  switch (reason) {
    case Reason::reset:
      return fmt::format("stream reset by peer: error {}", code);
    case Reason::connection_lost:
      return lost(connection);
    case Reason::closed_stream:
      return "closed stream";
    case Reason::zero_rtt_rejected:
      return "0-RTT rejected";
  }
  return "closed stream";
}

std::string QuicReadExactError::message() const {
  // Both conditions count: the reason selects the nested error, and the test on `read` guards the
  // dereference of an empty optional.
  if (reason == Reason::read && read) return read->message();
  return fmt::format("stream finished early ({} bytes read)", bytes_read);
}

std::string QuicDatagramError::message() const {
  switch (reason) {
    case Reason::unsupported_by_peer:
      return "datagrams not supported by peer";
    case Reason::disabled:
      return "datagram support disabled";
    case Reason::too_large:
      return "datagram too large";
    case Reason::connection_lost:
      return lost(connection);
  }
  return "datagram support disabled";
}

// The alternative is named by index here and in the constructors below, so the number must equal
// the position of the matching Kind: 0 is Kind::io.
TransportError::TransportError(IoError e) : value_(std::in_place_index<0>, std::move(e)) {}
TransportError::TransportError(std::error_code ec) : TransportError(IoError(ec)) {}
// The converted code goes into IoError so that callers can compare it with std::errc values, while
// the text is taken from the Boost code directly.
TransportError::TransportError(boost::system::error_code ec)
    : TransportError(IoError(static_cast<std::error_code>(ec), ec.message())) {}
TransportError::TransportError(QuicConnectError e) : value_(std::in_place_index<3>, std::move(e)) {}
TransportError::TransportError(QuicConnectionError e)
    : value_(std::in_place_index<4>, std::move(e)) {}
TransportError::TransportError(QuicWriteError e) : value_(std::in_place_index<5>, std::move(e)) {}
TransportError::TransportError(QuicReadError e) : value_(std::in_place_index<6>, std::move(e)) {}
TransportError::TransportError(QuicReadExactError e)
    : value_(std::in_place_index<7>, std::move(e)) {}
TransportError::TransportError(QuicDatagramError e)
    : value_(std::in_place_index<8>, std::move(e)) {}

// Defined here because the header only forward-declares ProtocolError, and copying it into a
// shared_ptr needs the complete type. The text is rendered once at this point and kept beside the
// object, so message() never calls into the nested error.
TransportError::TransportError(const protocol::ProtocolError& e)
    : value_(std::in_place_index<1>,
             Nested<protocol::ProtocolError>{std::make_shared<const protocol::ProtocolError>(e),
                                             e.message()}) {}

TransportError::TransportError(const crypto::CryptoError& e)
    : value_(std::in_place_index<2>,
             Nested<crypto::CryptoError>{std::make_shared<const crypto::CryptoError>(e),
                                         e.message()}) {}

// Goes through the CryptoError constructor, so kind() reports crypto and crypto_error() gives
// access to the nested error.
TransportError TransportError::crypto_tls(std::string text) {
  return TransportError(crypto::CryptoError::tls(std::move(text)));
}

// The factories from here on must pass an explicit index: Text occurs several times in the
// variant, so the type alone couldn't tell an FEC configuration error (9) from a time-out (15).
TransportError TransportError::invalid_fec_config(std::string text) {
  return make<9>(Text{std::move(text)});
}
TransportError TransportError::fec_insufficient_shards(std::uint64_t needed, std::uint64_t got) {
  return make<10>(FecShortfall{needed, got});
}
TransportError TransportError::fec_decode(std::string text) {
  return make<11>(Text{std::move(text)});
}
TransportError TransportError::stun(std::string text) { return make<12>(Text{std::move(text)}); }
TransportError TransportError::all_candidates_failed(std::string text) {
  return make<13>(Text{std::move(text)});
}
TransportError TransportError::proxy(std::string text) { return make<14>(Text{std::move(text)}); }
TransportError TransportError::timeout(std::string text) { return make<15>(Text{std::move(text)}); }
TransportError TransportError::channel_closed(std::string text) {
  return make<16>(Text{std::move(text)});
}
TransportError TransportError::unexpected_message(std::string text) {
  return make<17>(Text{std::move(text)});
}

// The pointer refers to the shared nested object, so it stays valid as long as this error or a
// copy of it still holds that object.
const protocol::ProtocolError* TransportError::protocol_error() const {
  auto* n = std::get_if<1>(&value_);
  return n ? n->value.get() : nullptr;
}
const crypto::CryptoError* TransportError::crypto_error() const {
  auto* n = std::get_if<2>(&value_);
  return n ? n->value.get() : nullptr;
}

// Visits by type instead of testing the indices one by one, so a new Text kind is covered without
// a change here. The I/O and nested errors also have a `text` member but yield null, as they
// aren't of type Text. The pointer leads into this object and must not outlive it or an assignment
// to it.
const std::string* TransportError::text() const {
  return std::visit(
      [](const auto& v) -> const std::string* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Text>) {
          return &v.text;
        } else {
          return nullptr;
        }
      },
      value_);
}

std::string TransportError::message() const {
  // Indexed by the variant index, so a new kind needs its prefix at the same position. Too few
  // entries would still compile and leave empty prefixes at the end.
  static constexpr std::array<std::string_view, 18> kPrefix = {
      "I/O error: ",
      "protocol error: ",
      "crypto error: ",
      "QUIC connect error: ",
      "QUIC connection error: ",
      "QUIC write error: ",
      "QUIC read error: ",
      "QUIC read exact error: ",
      "QUIC datagram error: ",
      "invalid FEC configuration: ",
      "FEC insufficient shards: ",
      "FEC decoding error: ",
      "STUN error: ",
      "all transport candidates failed: ",
      "proxy error: ",
      "operation timed out: ",
      "channel closed: ",
      "unexpected message: ",
  };
  std::string out(kPrefix[value_.index()]);
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branches must be `if constexpr`: Text and FecShortfall have no message() member, so
        // the last branch wouldn't compile for them. That branch serves IoError and the QUIC
        // structs, whose own text follows the prefix, as in "QUIC write error: " plus "connection
        // lost: timed out".
        if constexpr (std::is_same_v<T, Text>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, FecShortfall>) {
          out += fmt::format("needed {}, got {}", v.needed, v.got);
        } else if constexpr (std::is_same_v<T, Nested<protocol::ProtocolError>> ||
                             std::is_same_v<T, Nested<crypto::CryptoError>>) {
          out += v.text;
        } else {
          out += v.message();
        }
      },
      value_);
  return out;
}

}  // namespace tarnwick::transport
