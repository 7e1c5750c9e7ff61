/*
 * Runs TLS streams against each other over real loopback TCP pairs. The fixture's connect() builds
 * both ends with newly generated identities, runs the two handshakes at the same time on separate
 * strands and leaves the results in server_hs_ and client_hs_, which a test checks before it uses
 * the streams. The test thread itself does no I/O on the streams: it spawns tasks on the strand of
 * the stream concerned and waits on futures, through run() for a single time-limited operation.
 */
#include "transport/relay/tls_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "crypto/identity.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using base::Bytes;
using base::ByteView;
using base::Task;

// The length is given by hand so that the literal's terminating NUL stays out of the protocol
// name.
const ByteView kAlpn(reinterpret_cast<const std::uint8_t*>("http/1.1"), 8);

class TlsStreamTest : public ::testing::Test {
 protected:
  // The order matters: join() waits for the work left in the pool, and a task still waiting on a
  // lower stream ends only once dropping the TlsStream has shut that stream down.
  ~TlsStreamTest() override {
    client_.reset();
    server_.reset();
    pool_.join();
  }

  template <class T>
  T run(Task<T> task, asio::any_io_executor ex) {
    // Two limits: after 30 s with_timeout gives up and yields an empty result, and the 40 s wait
    // catches a task that does not end even then. Both become exceptions, which fail the test.
    auto fut = asio::co_spawn(ex, base::with_timeout(std::move(task), 30s), asio::use_future);
    if (fut.wait_for(40s) != std::future_status::ready) throw std::runtime_error("hung");
    auto r = fut.get();
    if (!r) throw std::runtime_error("operation timed out");
    return std::move(*r);
  }

  // A handshaken client and server over a loopback TCP pair, each on its own strand.
  void connect(std::optional<std::string> pin = std::nullopt, ByteView server_alpn = kAlpn) {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide.
    tcp::acceptor acceptor(pool_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(pool_), b(pool_);
    // A blocking connect before accept works on one thread because the kernel completes it from
    // the listen queue.
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    auto server_id = crypto::IdentityKeypair::generate().value();
    auto client_id = crypto::IdentityKeypair::generate().value();
    server_fp_ = crypto::identity::pubkey_fingerprint(server_id.public_key_bytes());
    auto server_cfg = crypto::tls::build_server_tls_config(server_id, server_alpn).value();
    // The pin has three cases: nullopt pins nothing, an empty string stands for the server's real
    // fingerprint, and other text is passed as it is. server_fp_ must therefore be computed before
    // this.
    auto client_cfg =
        crypto::tls::build_client_tls_config(
            client_id, pin ? std::optional(pin->empty() ? server_fp_ : *pin) : pin, kAlpn)
            .value();
    server_ =
        TlsStream::create(make_tcp_mux_byte_stream(std::move(b)), server_cfg, server_ex_).value();
    client_ =
        TlsStream::create(make_tcp_mux_byte_stream(std::move(a)), client_cfg, client_ex_).value();
    // Both handshakes are started before either is waited for, since each needs the other's
    // messages to finish.
    auto s = asio::co_spawn(server_ex_, server_->handshake(), asio::use_future);
    auto c = asio::co_spawn(client_ex_, client_->handshake(), asio::use_future);
    ASSERT_EQ(s.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    server_hs_ = s.get();
    client_hs_ = c.get();
  }

  // Collects data until close_notify or until `limit` is reached. The limit is checked between
  // reads only, so the result can exceed it by part of a buffer; SIZE_MAX means reading to the
  // end. An error discards what was collected.
  static Task<TransportResult<Bytes>> read_all(std::shared_ptr<TlsStream> s, std::size_t limit) {
    Bytes out;
    std::vector<std::uint8_t> buf(70'000);
    while (out.size() < limit) {
      TW_CO_TRY_ASSIGN(std::size_t n, co_await s->read_some(buf));
      if (n == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return out;
  }

  // Declared before the strands, which are built from it, and so destroyed after them and the
  // streams.
  asio::thread_pool pool_{4};
  asio::any_io_executor server_ex_ = asio::make_strand(pool_);
  asio::any_io_executor client_ex_ = asio::make_strand(pool_);
  std::shared_ptr<TlsStream> server_, client_;
  TransportResult<void> server_hs_, client_hs_;
  std::string server_fp_;
};

// The factor 31 is odd, so the bytes repeat only every 256 positions: seed 1 gives 1, 32, 63 and
// so on. Different seeds give the two directions different bytes at each index.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// Both sides write 8 MiB while the other writes too: with a reader waiting behind a blocked write
// this deadlocks once the socket buffers fill.
TEST_F(TlsStreamTest, FullDuplexBulkInBothDirections) {
  connect(std::string());
  ASSERT_TRUE(server_hs_) << server_hs_.error().message();
  ASSERT_TRUE(client_hs_) << client_hs_.error().message();
  EXPECT_EQ(client_->selected_alpn(), "http/1.1");
  const Bytes up = pattern(8 << 20, 1), down = pattern(8 << 20, 2);
  // The data is passed by pointer, so `up` and `down` must outlive the tasks.
  auto writer = [](std::shared_ptr<TlsStream> s, const Bytes* data) -> Task<TransportResult<void>> {
    for (std::size_t at = 0; at < data->size(); at += 100'000) {
      // 8 MiB is 8,388,608 bytes: 83 writes of 100,000 and a last one of 88,608.
      const std::size_t n = std::min<std::size_t>(100'000, data->size() - at);
      TW_CO_TRY(co_await s->write_all(ByteView(data->data() + at, n)));
    }
    co_await s->shutdown_write();
    co_return TransportResult<void>{};
  };
  auto cw = asio::co_spawn(client_ex_, writer(client_, &up), asio::use_future);
  auto sw = asio::co_spawn(server_ex_, writer(server_, &down), asio::use_future);
  auto sr = asio::co_spawn(server_ex_, read_all(server_, SIZE_MAX), asio::use_future);
  auto cr = asio::co_spawn(client_ex_, read_all(client_, SIZE_MAX), asio::use_future);
  for (auto* f : {&cw, &sw}) {
    ASSERT_EQ(f->wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(f->get());
  }
  ASSERT_EQ(sr.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(cr.wait_for(60s), std::future_status::ready);
  auto got_up = sr.get(), got_down = cr.get();
  ASSERT_TRUE(got_up && got_down);
  EXPECT_TRUE(*got_up == up);  // read to the close_notify
  EXPECT_TRUE(*got_down == down);
  // Nothing more goes out after the close_notify.
  auto late = run(client_->write_all(up), client_ex_);
  EXPECT_FALSE(late);
}

TEST_F(TlsStreamTest, AnEndWithoutCloseNotifyIsAnError) {
  connect();
  ASSERT_TRUE(client_hs_ && server_hs_);
  ASSERT_TRUE(run(client_->write_all(pattern(1000, 3)), client_ex_));
  client_->close();  // the TCP stream goes, no close_notify
  // The server may well have received the 1000 bytes, but read_all still returns the error, so a
  // cut-off stream cannot pass for a complete one.
  auto r = run(read_all(server_, SIZE_MAX), server_ex_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::io);
  EXPECT_EQ(r.error().message(), "I/O error: TLS stream ended without close_notify");
}

// Records that arrived together are handed over together, as far as the reader's buffer holds
// them: a record split at the buffer's end goes out whole over the next calls, and the
// close_notify behind the data ends the stream only once the data is out.
TEST_F(TlsStreamTest, ReadsTakeEveryRecordAlreadyHereAsFarAsTheBufferHolds) {
  // The total is 119,688 bytes. The first buffer holds all of it, the second two full records and
  // 7,232 bytes of a third, and the last less than one record.
  for (const std::size_t buffer : {std::size_t{1} << 20, std::size_t{40'000}, std::size_t{1'000}}) {
    SCOPED_TRACE(::testing::Message() << "buffer " << buffer);
    connect();
    ASSERT_TRUE(client_hs_ && server_hs_);
    // Seven records and a part of an eighth, all sent before the server reads.
    const Bytes sent = pattern(7 * 16384 + 5'000, 7);
    ASSERT_TRUE(run(client_->write_all(sent), client_ex_));
    asio::co_spawn(client_ex_, client_->shutdown_write(), asio::use_future).get();

    struct Reads {
      Bytes data;
      std::vector<std::size_t> sizes;
    };
    auto reader = [](std::shared_ptr<TlsStream> s, std::size_t size) -> Task<TransportResult<Reads>> {
      Reads out;
      std::vector<std::uint8_t> buf(size);
      for (;;) {
        TW_CO_TRY_ASSIGN(std::size_t got, co_await s->read_some(buf));
        if (got == 0) break;
        out.sizes.push_back(got);
        out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
      }
      co_return out;
    };
    auto r = run(reader(server_, buffer), server_ex_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->data == sent);
    const std::size_t largest = *std::max_element(r->sizes.begin(), r->sizes.end());
    EXPECT_LE(largest, buffer);
    // At least the first two records were there for the first read.
    if (buffer > 16384) {
      // A TLS record carries at most 16,384 bytes of plaintext, so a larger read must have joined
      // records.
      EXPECT_GT(largest, 16384u);
    } else {
      EXPECT_EQ(largest, buffer);
    }
    client_.reset();
    server_.reset();
  }
}

TEST_F(TlsStreamTest, RefusedHandshakesFailOnBothSidesWithTheReason) {
  // This pin cannot match the generated key, so the client's verifier refuses the server, and the
  // error must quote the pin.
  connect(std::string("0123456789"));
  ASSERT_FALSE(client_hs_);
  EXPECT_EQ(client_hs_.error().kind(), TransportError::Kind::io);
  EXPECT_NE(client_hs_.error().message().find("0123456789"), std::string::npos)
      << client_hs_.error().message();
  // The server learns of it from the alert instead of waiting.
  ASSERT_FALSE(server_hs_);
  EXPECT_NE(server_hs_.error().message().find("TLS handshake failed"), std::string::npos);

  const std::string other = "h3";
  // The server now offers only a protocol the client does not, so ALPN finds no match. This call
  // also replaces the streams and results of the first half.
  connect(std::nullopt,
          ByteView(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()));
  EXPECT_FALSE(client_hs_);
  EXPECT_FALSE(server_hs_);
}

}  // namespace
}  // namespace tarnwick::transport
