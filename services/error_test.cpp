/*
 * Pins the display text, payloads and conversions of ServiceError. One table pairs an error of
 * each kind with its expected Kind and full message, which ties the factories' variant indices to
 * the enum order. The other tests read payloads back through the accessors and check what survives
 * a conversion from a system, protocol or JSON error. A new kind needs a row in the table and a
 * new value in the static_assert beside it.
 */
#include "services/error.hpp"

#include <gtest/gtest.h>

#include "protocol/json.hpp"
#include "protocol/pty.hpp"
#include "protocol/wire.hpp"

namespace tarnwick::services {
namespace {

using Kind = ServiceError::Kind;

base::Uuid uuid(const char* text) { return base::Uuid::parse(text).value(); }

TEST(ServiceError, EveryKindDisplaysItsText) {
  // Given in upper case on purpose: the expected messages below show the id in lower case.
  const auto id = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  struct Case {
    ServiceError error;
    Kind kind;
    std::string display;
  };
  // The protocol row passes a ProtocolError directly and relies on the implicit conversion. Its
  // expected text is built from that error's own message, so this test does not fix the protocol
  // wording.
  const Case cases[] = {
      {ServiceError::io(std::make_error_code(std::errc::broken_pipe), "write to pty: Broken pipe"),
       Kind::io, "I/O error: write to pty: Broken pipe"},
      {protocol::ProtocolError::unknown_channel(9), Kind::protocol,
       "protocol error: " + protocol::ProtocolError::unknown_channel(9).message()},
      {ServiceError::serialization("expected value"), Kind::serialization,
       "serialization error: expected value"},
      {ServiceError::loopback_guard_violation("0.0.0.0"), Kind::loopback_guard_violation,
       "security redline: non-loopback bind host '0.0.0.0' rejected without explicit "
       "allow_lan_exposure=true"},
      {ServiceError::path_traversal("../etc"), Kind::path_traversal,
       "path traversal rejected: ../etc"},
      {ServiceError::invalid_path("empty"), Kind::invalid_path, "invalid path: empty"},
      {ServiceError::checksum_mismatch("ab", "cd"), Kind::checksum_mismatch,
       "BLAKE3 checksum mismatch: expected ab, actual cd"},
      {ServiceError::compression("bad frame"), Kind::compression,
       "zstd compression/decompression failed: bad frame"},
      {ServiceError::pty("terminal session 6f9619ff-8b86-d011-b42d-00c04fc964ff not found"),
       Kind::pty, "PTY error: terminal session 6f9619ff-8b86-d011-b42d-00c04fc964ff not found"},
      {ServiceError::invalid_mac_address("zz"), Kind::invalid_mac_address,
       "invalid MAC address: zz"},
      {ServiceError::invalid_forward_spec("port 0"), Kind::invalid_forward_spec,
       "invalid port-forward specification: port 0"},
      {ServiceError::forward_not_found(id), Kind::forward_not_found,
       "port forward rule not found: 6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {ServiceError::transfer_not_found(id), Kind::transfer_not_found,
       "file transfer not found: 6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {ServiceError::offset_mismatch(1024, 0), Kind::offset_mismatch,
       "transfer offset mismatch: expected 1024, got 0"},
  };
  // Stops the build when a kind is added or removed before the last one, so that the table is
  // revisited. Two swapped kinds would pass here but fail the kind() comparison below.
  static_assert(static_cast<int>(Kind::offset_mismatch) == 13);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.message(), c.display);
  }
}

TEST(ServiceError, PayloadsStayReadable) {
  // The actual offset is 0 to show that a zero payload still gives a non-null pointer; null means
  // another kind.
  const auto offsets = ServiceError::offset_mismatch(1024, 0);
  ASSERT_NE(offsets.offsets(), nullptr);
  EXPECT_EQ(offsets.offsets()->expected, 1024U);
  EXPECT_EQ(offsets.offsets()->actual, 0U);
  EXPECT_EQ(offsets.text(), nullptr);

  const auto sum = ServiceError::checksum_mismatch("e", "a");
  EXPECT_EQ(sum.checksum()->actual, "a");

  const auto id = uuid("00000000-0000-4000-8000-000000000001");
  // id() points into a temporary error, which is fine here because the temporary lives until the
  // comparison has finished. Storing the pointer for a later statement would leave it dangling.
  EXPECT_EQ(*ServiceError::transfer_not_found(id).id(), id);
  EXPECT_EQ(ServiceError::pty("x").id(), nullptr);
  // text() returns the bare host, without the sentence message() puts around it.
  EXPECT_EQ(*ServiceError::loopback_guard_violation("10.0.0.1").text(), "10.0.0.1");
}

TEST(ServiceError, ConversionsKeepTheirSource) {
  // Initialising with = compiles only while the constructor stays implicit, so this line also
  // guards that.
  ServiceError io = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(io.kind(), Kind::io);
  EXPECT_EQ(io.io_error()->code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(io.message(), "I/O error: " + io.io_error()->code.message());

  const auto from_errno = ServiceError::io_errno(EIO, "read");
  EXPECT_EQ(from_errno.io_error()->code, std::errc::io_error);
  // With io_errno the call name comes first, then the system's description, both behind the fixed
  // I/O prefix.
  EXPECT_EQ(from_errno.message(), "I/O error: read: " + from_errno.io_error()->code.message());

  ServiceError sys = std::system_error(std::make_error_code(std::errc::permission_denied), "open");
  EXPECT_EQ(sys.io_error()->code, std::errc::permission_denied);

  const auto pe = protocol::ProtocolError::invalid_device_id("12");
  ServiceError p = pe;
  ASSERT_NE(p.protocol_error(), nullptr);
  // Compares values, not addresses, since the error holds its own copy of pe.
  EXPECT_EQ(*p.protocol_error(), pe);

  // The JSON stops after the colon, so read fails and supplies a genuine parse error to convert.
  auto bad = protocol::json::read<protocol::PtyMsg>(base::as_bytes("{\"kind\":"));
  ASSERT_FALSE(bad);
  ServiceError s = bad.error();
  EXPECT_EQ(s.kind(), Kind::serialization);
  // Compared by message because the conversion keeps nothing else of the JSON error.
  EXPECT_EQ(s.message(), "serialization error: " + bad.error().message());
}

}  // namespace
}  // namespace tarnwick::services
