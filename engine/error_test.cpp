/*
 * Pins what callers of the engine's error type rely on: the kind, the exact displayed text, the
 * retained source and equality. Errors are made through the text factories, by implicit conversion
 * and by propagation through TW_TRY, then read back through the accessors. Expected texts that
 * include a lower library's or the system's wording are computed from that source, so these tests
 * fix only what the engine adds.
 */
#include "engine/error.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/uuid.hpp"
#include "crypto/error.hpp"
#include "protocol/json.hpp"
#include "protocol/wire.hpp"
#include "services/error.hpp"
#include "storage/error.hpp"
#include "transport/error.hpp"

namespace tarnwick::engine {
namespace {

using Kind = DaemonError::Kind;

TEST(DaemonError, TextKindsKeepPrefixAndMessage) {
  struct Case {
    DaemonError error;
    Kind kind;
    std::string text;
  };
  // The empty IPC message shows that the prefix stays, trailing space included, when there is no
  // detail.
  const Case cases[] = {
      {DaemonError::service("pty closed"), Kind::Service, "service error: pty closed"},
      {DaemonError::serialization("bad json"), Kind::Serialization,
       "serialization error: bad json"},
      {DaemonError::ipc(""), Kind::Ipc, "IPC error: "},
      {DaemonError::ipc("会话已结束"), Kind::Ipc, "IPC error: 会话已结束"},
      {DaemonError::unauthorized_peer("uid 1001"), Kind::UnauthorizedPeer,
       "IPC unauthorized peer: uid 1001"},
      {DaemonError::auth_denied("wrong password"), Kind::AuthDenied,
       "authentication denied: wrong password"},
      {DaemonError::not_found("terminal 7 not found"), Kind::NotFound,
       "not found: terminal 7 not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// The prefix is added without looking at the detail, so "not found" appears twice. The id is
// parsed from upper case and printed in lower case, which the expected text relies on.
TEST(DaemonError, NotFoundSessionKeepsBothPrefixAndOwnWords) {
  auto id = base::Uuid::parse("6F9619FF-8B86-4011-B42D-00CF4FC964FF").value();
  auto e = DaemonError::not_found("session " + id.to_string() + " not found");
  EXPECT_EQ(e.message(), "not found: session 6f9619ff-8b86-4011-b42d-00cf4fc964ff not found");
}

// Samples the start, middle and end of the enum: a kind inserted before NotFound would move it
// from 9 to 10 and also shift the prefix lookup.
TEST(DaemonError, KindsAreInDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(Kind::Storage), 0);
  EXPECT_EQ(static_cast<int>(Kind::Protocol), 3);
  EXPECT_EQ(static_cast<int>(Kind::NotFound), 9);
  EXPECT_EQ(display_prefix(Kind::Crypto), "crypto error: ");
}

// Lower errors propagate through TW_TRY unchanged and keep their own prefix inside ours.
DaemonResult<int> from_storage() {
  // The macro returns early on the error, and that return converts the storage error into a
  // DaemonError; the value after it only completes the function.
  TW_TRY(storage::StorageResult<int>(std::unexpected(
      storage::StorageError::io(std::make_error_code(std::errc::no_space_on_device)))));
  return 1;
}
DaemonResult<int> from_protocol() {
  TW_TRY(protocol::ProtocolResult<int>(std::unexpected(protocol::ProtocolError::truncated(8, 3))));
  return 1;
}
DaemonResult<int> from_crypto() {
  using CryptoResult = base::Result<int, crypto::CryptoError>;
  TW_TRY(CryptoResult(std::unexpected(crypto::CryptoError::aead())));
  return 1;
}

TEST(DaemonError, WrapsLowerErrorsKeepingTheirText) {
  auto s = from_storage();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Kind::Storage);
  auto storage_text =
      storage::StorageError::io(std::make_error_code(std::errc::no_space_on_device)).message();
  // Makes sure the lower text has a prefix of its own, so the next check really covers nesting:
  // "storage error: I/O error: " followed by the system text.
  ASSERT_TRUE(storage_text.starts_with("I/O error: "));
  EXPECT_EQ(s.error().message(), "storage error: " + storage_text);
  ASSERT_NE(s.error().storage_error(), nullptr);
  EXPECT_EQ(s.error().storage_error()->kind(), storage::StorageError::Kind::io);

  auto p = from_protocol();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), Kind::Protocol);
  EXPECT_EQ(p.error().message(),
            "protocol error: " + protocol::ProtocolError::truncated(8, 3).message());
  ASSERT_NE(p.error().protocol_error(), nullptr);
  // The source keeps its concrete alternative, so callers can still branch on it after wrapping.
  EXPECT_TRUE(p.error().protocol_error()->is<protocol::ProtocolError::Truncated>());

  auto base_uuid = base::Uuid::parse("6f9619ff-8b86-4011-b42d-00cf4fc964ff").value();
  // Plain initialization uses the same converting constructor, without TW_TRY.
  DaemonError svc = services::ServiceError::transfer_not_found(base_uuid);
  EXPECT_EQ(svc.kind(), Kind::Service);
  EXPECT_EQ(svc.message(),
            "service error: " + services::ServiceError::transfer_not_found(base_uuid).message());
  ASSERT_NE(svc.service_error(), nullptr);
  EXPECT_EQ(svc.service_error()->kind(), services::ServiceError::Kind::transfer_not_found);

  auto c = from_crypto();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::Crypto);
  EXPECT_EQ(c.error().message(), "crypto error: " + crypto::CryptoError::aead().message());
  // An accessor of another kind gives null, not a stale or converted source.
  EXPECT_EQ(c.error().storage_error(), nullptr);

  // JSON errors have no source accessor, so kind and text are all there is to compare.
  protocol::json::Error je{protocol::json::ErrorKind::custom, "missing field `x`", 1, 4};
  DaemonError j = je;
  EXPECT_EQ(j.kind(), Kind::Serialization);
  EXPECT_EQ(j.message(), "serialization error: " + je.message());
}

TEST(DaemonError, IoFromOperatingSystemCodes) {
  auto ec = std::make_error_code(std::errc::connection_refused);
  DaemonError a = ec;
  EXPECT_EQ(a.kind(), Kind::Io);
  EXPECT_EQ(a.message(), "I/O error: " + ec.message());
  EXPECT_EQ(a.io_code(), ec);

  // Only the number is compared, which keeps the check independent of how the Boost category maps
  // to a standard one.
  DaemonError b = boost::system::error_code(ECONNREFUSED, boost::system::generic_category());
  EXPECT_EQ(b.kind(), Kind::Io);
  EXPECT_EQ(b.io_code().value(), ECONNREFUSED);

  // The error's own text wins over the code's: the code says connection refused, yet the message
  // reads "short read".
  DaemonError c = transport::IoError(ec, "short read");
  EXPECT_EQ(c.message(), "I/O error: short read");

  EXPECT_EQ(DaemonError::io(ec, "bind 0.0.0.0:28418").message(),
            "I/O error: bind 0.0.0.0:28418: " + ec.message());
}

// Copies share one immutable source, so a copy can be moved to another thread and read there while
// the first stays usable.
TEST(DaemonError, CopiesShareSourceAcrossThreads) {
  DaemonError e = storage::StorageError::not_found("peer");
  DaemonError copy = e;
  std::string seen;
  std::thread t([moved = std::move(copy), &seen] { seen = moved.message(); });
  // The join must come before seen is read, because the thread writes it by reference.
  t.join();
  EXPECT_EQ(seen, e.message());
  // Equality ignores the source pointer: two errors built separately match when kind, detail and
  // system code match. The next line differs already by kind, Storage against NotFound.
  EXPECT_EQ(e, DaemonError(storage::StorageError::not_found("peer")));
  EXPECT_NE(e, DaemonError::not_found("peer"));
}

}  // namespace
}  // namespace tarnwick::engine
