/*
 * Checks that TransportError keeps the kind, payload and exact display text of what it was built
 * from. The text kinds run through a table, while I/O, protocol, crypto and QUIC errors are
 * converted from their source types and read back through the accessors. The QUIC test also feeds
 * real ngtcp2 close structures to from_close, so the sorting of wire codes is covered together
 * with the nesting. Since message texts are compared literally, rewording a prefix in the library
 * means changing the expectations here.
 */
#include "transport/error.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/error.hpp>

#include "crypto/error.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::transport {
namespace {

using Kind = TransportError::Kind;

// One table row: an error as its factory returns it, the kind it must report and its full message
// with prefix.
struct TextCase {
  TransportError error;
  Kind kind;
  const char* display;
};

TEST(TransportError, TextVariantsDisplayTheirPrefixAndText) {
  const TextCase cases[] = {
      {TransportError::invalid_fec_config("data_shards must be >= 1"), Kind::invalid_fec_config,
       "invalid FEC configuration: data_shards must be >= 1"},
      {TransportError::fec_insufficient_shards(4, 2), Kind::fec_insufficient_shards,
       "FEC insufficient shards: needed 4, got 2"},
      {TransportError::fec_decode("data_shards cannot be 0"), Kind::fec_decode,
       "FEC decoding error: data_shards cannot be 0"},
      {TransportError::stun("truncated STUN response"), Kind::stun,
       "STUN error: truncated STUN response"},
      {TransportError::all_candidates_failed("x"), Kind::all_candidates_failed,
       "all transport candidates failed: x"},
      {TransportError::proxy("SOCKS5 connect: y"), Kind::proxy, "proxy error: SOCKS5 connect: y"},
      {TransportError::timeout("TCP signaling read from 192.0.2.1:28416 timed out"), Kind::timeout,
       "operation timed out: TCP signaling read from 192.0.2.1:28416 timed out"},
      {TransportError::channel_closed("TCP-443 service stream acceptor closed"),
       Kind::channel_closed, "channel closed: TCP-443 service stream acceptor closed"},
      {TransportError::unexpected_message("expected CH-0 control stream header, got 3"),
       Kind::unexpected_message, "unexpected message: expected CH-0 control stream header, got 3"},
  };
  // The expected text is streamed into the kind check because two bare enum values wouldn't show
  // which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.message(), c.display);
  }
  // The shortfall is the one factory in the table that stores numbers instead of text, so its
  // payload comes from fec_shortfall() and text() must be null.
  const auto shortfall = TransportError::fec_insufficient_shards(4, 2);
  ASSERT_NE(shortfall.fec_shortfall(), nullptr);
  EXPECT_EQ(shortfall.fec_shortfall()->needed, 4U);
  EXPECT_EQ(shortfall.text(), nullptr);
  EXPECT_EQ(*TransportError::stun("t").text(), "t");
}

TEST(TransportError, IoErrorsKeepCodeAndText) {
  TransportError own = IoError::other("truncated TCP signaling reply frame");
  EXPECT_EQ(own.kind(), Kind::io);
  EXPECT_EQ(own.message(), "I/O error: truncated TCP signaling reply frame");

  // Copy-initialisation from a bare std::error_code works only while that constructor stays
  // implicit, so this line also guards the conversion.
  TransportError os = std::make_error_code(std::errc::address_in_use);
  ASSERT_NE(os.io_error(), nullptr);
  EXPECT_EQ(os.io_error()->code, std::errc::address_in_use);
  // The expected wording is asked from the same error category, because the system's message text
  // differs between platforms.
  EXPECT_EQ(os.message(),
            "I/O error: " + std::make_error_code(std::errc::address_in_use).message());

  // The asio enumerator is made into a Boost error code explicitly, which selects the Boost
  // constructor. The comparison below then proves that the converted code still matches the
  // portable std::errc condition.
  TransportError from_asio = boost::system::error_code(boost::asio::error::connection_refused);
  ASSERT_NE(from_asio.io_error(), nullptr);
  EXPECT_EQ(from_asio.io_error()->code, std::errc::connection_refused);
  EXPECT_EQ(from_asio.quic_connection_error(), nullptr);
}

TEST(TransportError, ProtocolErrorsAreNestedUnchanged) {
  const auto source = protocol::ProtocolError::unknown_channel(9);
  TransportError e = source;
  EXPECT_EQ(e.kind(), Kind::protocol);
  ASSERT_NE(e.protocol_error(), nullptr);
  // Compares values, not addresses: the error holds its own copy of `source`.
  EXPECT_EQ(*e.protocol_error(), source);
  EXPECT_EQ(e.message(), "protocol error: " + source.message());
  EXPECT_EQ(e.crypto_error(), nullptr);
}

TEST(TransportError, CryptoErrorsAreNestedUnchanged) {
  const auto source = crypto::CryptoError::tofu_mismatch("abcd", "0123456789abcdef01234567");
  TransportError e = source;
  EXPECT_EQ(e.kind(), Kind::crypto);
  ASSERT_NE(e.crypto_error(), nullptr);
  EXPECT_EQ(*e.crypto_error(), source);
  EXPECT_EQ(e.message(), "crypto error: " + source.message());
  EXPECT_EQ(e.protocol_error(), nullptr);

  const auto tls = TransportError::crypto_tls("value too large for varint encoding");
  EXPECT_EQ(tls.crypto_error()->kind(), crypto::CryptoError::Kind::Tls);
  EXPECT_EQ(tls.message(),
            "crypto error: TLS configuration error: value too large for varint encoding");
  const TransportError copy = tls;  // copies share the nested value
  // Compares addresses, unlike the value check above, to prove that copying the error doesn't
  // clone the nested object.
  EXPECT_EQ(copy.crypto_error(), tls.crypto_error());
}

TEST(TransportError, QuicKindsNestTheirSource) {
  TransportError idle = QuicConnectionError::from_lib_error(NGTCP2_ERR_IDLE_CLOSE);
  EXPECT_EQ(idle.kind(), Kind::quic_connection);
  EXPECT_EQ(idle.quic_connection_error()->reason, QuicConnectionError::Reason::timed_out);
  EXPECT_EQ(idle.message(), "QUIC connection error: timed out");

  // A pin refusal travels as CONNECTION_CLOSE 0x12a (CRYPTO_ERROR + alert 42).
  ngtcp2_connection_close_error close;
  // Gives the structure defined contents before a setter fills it; it is then reused for the
  // application close below.
  ngtcp2_connection_close_error_default(&close);
  // 0x12a splits into 0x100, which selects Reason::crypto, and 0x2a, the alert 42 expected below.
  // The null reason of length 0 also takes the path that leaves `detail` empty.
  ngtcp2_connection_close_error_set_transport_error(&close, 0x12a, nullptr, 0);
  const auto pin = QuicConnectionError::from_close(close);
  EXPECT_EQ(pin.reason, QuicConnectionError::Reason::crypto);
  EXPECT_EQ(pin.tls_alert, 42);

  // A named string keeps the bytes alive until from_close has copied them.
  const std::string reason = "engine-shutdown";
  ngtcp2_connection_close_error_set_application_error(
      &close, 7, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  const auto app = QuicConnectionError::from_close(close);
  EXPECT_EQ(app.reason, QuicConnectionError::Reason::application_closed);
  EXPECT_EQ(app.code, 7U);
  EXPECT_EQ(app.detail, "engine-shutdown");

  QuicReadExactError early;
  early.bytes_read = 0;
  TransportError e = early;
  EXPECT_EQ(e.kind(), Kind::quic_read_exact);
  // rfind limited to position 0 is a starts-with test, so the wording after the prefix is left
  // open.
  EXPECT_EQ(e.message().rfind("QUIC read exact error: ", 0), 0U);

  QuicDatagramError too_large{QuicDatagramError::Reason::too_large, std::nullopt};
  EXPECT_EQ(TransportError(too_large).message(), "QUIC datagram error: datagram too large");

  // Indexing the pointer with [0] copies the idle error into the write error's optional
  // connection. The message then joins three levels: the kind's prefix, "connection lost: " and
  // the nested "timed out".
  QuicWriteError lost{QuicWriteError::Reason::connection_lost, 0, idle.quic_connection_error()[0]};
  EXPECT_EQ(TransportError(lost).message(), "QUIC write error: connection lost: timed out");
  // Default-constructed errors are enough here, since the kind follows from the source type and
  // not from its reason.
  EXPECT_EQ(TransportError(QuicConnectError{}).kind(), Kind::quic_connect);
  EXPECT_EQ(TransportError(QuicReadError{}).kind(), Kind::quic_read);
}

}  // namespace
}  // namespace tarnwick::transport
