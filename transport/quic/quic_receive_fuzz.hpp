#pragma once
// Body of the QUIC receive-path fuzz target, shared by quic_receive_fuzz.cpp and the seeded smoke
// run in fuzz_smoke_test.cpp. What a peer drives on the server side of an endpoint, as a
// property target: a server connection established in memory with a client whose operations the
// input chooses (streams opened, written, finished and reset, datagrams, packets passed on,
// dropped, repeated, held back, cut short or corrupted), plus raw datagrams addressed to the
// connection and raw datagrams that take the endpoint's new-connection path (the version and
// connection-id decode, the Initial check, the Retry token check, a fresh server connection).
//
// Properties: the server reads on every stream exactly a prefix of what the client wrote on it,
// accepts only streams the client opened and hands out only datagrams the client sent; nothing
// a packet carries unencrypted, and no corrupted packet, ends or alters the connection; a server
// connection started by a stranger's Initial sends at most three times what it received.
//
// Input: one byte per operation (its low nibble picks it), followed by the operation's own bytes.
// The TLS handshake draws fresh keys, so runs are repeatable only in what the input decides.
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "crypto/identity.hpp"
#include "crypto/tls.hpp"
#include "transport/quic/quic_core.hpp"

namespace tarnwick::transport::fuzz {

namespace quic_rx {

using namespace quic_detail;

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Keys and configurations are made once: they are not what is under test.
struct Fixed {
  std::shared_ptr<const QuicTransportConfig> transport;
  crypto::tls::TlsConfigPtr client_tls, server_tls;
  std::array<std::uint8_t, 32> token_secret{};
  UdpEndpoint client_addr{boost::asio::ip::make_address("10.0.0.1"), 1000};
  UdpEndpoint server_addr{boost::asio::ip::make_address("10.0.0.2"), 2000};

  static const Fixed& get() {
    static const Fixed f = [] {
      Fixed x;
      x.transport = *KeloBeamConfig{}.build_transport_config();
      const auto client_id = crypto::IdentityKeypair::generate();
      const auto server_id = crypto::IdentityKeypair::generate();
      const auto alpn = base::as_bytes("h3");
      x.client_tls = *crypto::tls::build_client_tls_config(*client_id, std::nullopt, alpn);
      x.server_tls = *crypto::tls::build_server_tls_config(*server_id, alpn);
      x.token_secret.fill(0x5A);
      return x;
    }();
    return f;
  }
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  base::ByteView bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    base::ByteView v(data_ + at_, n);
    at_ += n;
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Simulated time never reaches the idle time-out: the connection must live through every run.
inline constexpr Timestamp kStart = 1'000'000'000;
inline constexpr Timestamp kTimeBudget = 10ULL * 1'000'000'000;

class Harness {
 public:
  Harness() : fx_(Fixed::get()) {}

  // False when the in-memory handshake did not finish (never expected without loss).
  bool establish() {
    auto tls = crypto::tls::TlsSession::create(fx_.client_tls, crypto::tls::TlsCarrier::quic);
    QuicCore::Options opts{fx_.transport, {}, fx_.client_addr, fx_.server_addr};
    client_ = std::move(*QuicCore::create_client(opts, std::move(*tls), now_));
    for (int round = 0; round < 20; ++round) {
      TxBatch up;
      client_->write(up, 64, now_);
      for (const auto& p : up.packets) {
        const base::ByteView pkt(up.data(p), p.size);
        if (!server_) {
          ngtcp2_pkt_hd hd;
          if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return false;
          first_initial_.assign(pkt.begin(), pkt.end());
          auto stls = crypto::tls::TlsSession::create(fx_.server_tls, crypto::tls::TlsCarrier::quic);
          QuicCore::Options sopts{fx_.transport, {}, fx_.server_addr, fx_.client_addr};
          auto core = QuicCore::create_server(sopts, hd, std::move(*stls), now_);
          if (!core) return false;
          server_ = std::move(*core);
        }
        server_->read_packet(fx_.client_addr, pkt, now_);
      }
      to_client();
      if (client_->phase() == Phase::established && server_ &&
          server_->phase() == Phase::established) {
        server_cid_ = server_->initial_cids().front();
        return true;
      }
      now_ += 1'000'000;
    }
    return false;
  }

  void run(Reader& in) {
    while (!in.done()) {
      const std::uint8_t op = in.byte();
      switch (op & 0x0F) {
        case 0:
        case 1:
          if (auto id = client_->open_stream((op & 1) == 0)) streams_.push_back(*id);
          break;
        case 2:
        case 3:
          if (auto id = pick(in)) write(*id, 1 + std::size_t{in.byte()} * 16);
          break;
        case 4:
          if (auto id = pick(in)) (void)client_->stream_finish(*id);
          break;
        case 5:
          if (auto id = pick(in)) {
            client_->stream_reset(*id, in.byte());
            if (*id % 4 == 0) client_->stream_stop(*id, 1);
          }
          break;
        case 6:
        case 7:
          send_datagram(in.byte());
          break;
        case 8:
        case 9:
          to_server(in);
          break;
        case 10:
          to_client();
          server_reads(in.byte());
          break;
        case 11:
          inject_short(in.bytes(in.byte()), in.byte());
          break;
        case 12:
          stranger(in.bytes(std::size_t{in.byte()} * 8));
          break;
        case 13:
          stranger_from_initial(in);
          break;
        default:
          advance(std::size_t{in.byte()} * 1'000'000);
      }
      check_invariants();
    }
    // Let everything settle with no more interference: the connection must still be up, and
    // what the server reads is still what the client wrote.
    for (int i = 0; i < 8; ++i) {
      Reader none(nullptr, 0);
      to_server(none);
      to_client();
      server_reads(255);
      advance(20'000'000);
    }
    check_invariants();
  }

 private:
  std::optional<std::int64_t> pick(Reader& in) {
    if (streams_.empty()) return std::nullopt;
    return streams_[in.byte() % streams_.size()];
  }

  void write(std::int64_t id, std::size_t n) {
    base::Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(++pattern_);
    auto took = client_->stream_write(id, data);
    if (!took) return;
    auto& w = written_[id];
    w.insert(w.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*took));
  }

  void send_datagram(std::size_t n) {
    base::Bytes d(n);
    for (auto& b : d) b = static_cast<std::uint8_t>(++pattern_);
    if (client_->queue_datagram(base::SharedBytes(base::Bytes(d)))) datagrams_.insert(std::move(d));
  }

  // Client packets reach the server one by one, each with a fate from the input.
  void to_server(Reader& in) {
    TxBatch up;
    client_->write(up, 64, now_);
    for (const auto& p : up.packets) {
      base::Bytes pkt(up.data(p), up.data(p) + p.size);
      const std::uint8_t fate = in.byte();
      switch (fate % 8) {
        case 4:
          continue;  // lost
        case 5:
          deliver(pkt);  // repeated
          break;
        case 6:
          pkt[in.byte() % pkt.size()] ^= static_cast<std::uint8_t>(1 | in.byte());
          break;
        case 7:
          pkt.resize(in.byte() % pkt.size());
          break;
        default:
          if (fate & 0x80) {
            held_.push_back(std::move(pkt));  // late, after the next delivery
            continue;
          }
      }
      deliver(pkt);
    }
    for (auto& late : held_) deliver(late);
    held_.clear();
  }

  void deliver(base::ByteView pkt) {
    if (pkt.empty()) return;
    server_->read_packet(fx_.client_addr, pkt, now_);
    (void)server_->take_events();
  }

  void to_client() {
    if (!server_) return;
    TxBatch down;
    server_->write(down, 64, now_);
    for (const auto& p : down.packets) {
      client_->read_packet(fx_.server_addr, base::ByteView(down.data(p), p.size), now_);
    }
    (void)client_->take_events();
  }

  // A short-header datagram for the server's connection id with the input's bytes as its
  // (undecryptable) rest: it reaches the connection and must be dropped there.
  void inject_short(base::ByteView body, std::uint8_t first) {
    base::Bytes pkt{static_cast<std::uint8_t>(0x40 | (first & 0x3F))};
    pkt.insert(pkt.end(), server_cid_.data.begin(), server_cid_.data.begin() + server_cid_.len);
    pkt.insert(pkt.end(), body.begin(), body.end());
    deliver(pkt);
  }

  // The endpoint's path for a datagram: the connection it addresses, or for an unknown DCID a
  // version-1 client Initial (with its Retry token checked when it carries one) starting a fresh
  // server connection. Version negotiation writes a fixed answer and is not followed here.
  void stranger(base::ByteView data) {
    if (data.empty()) return;  // the receive loop never passes on an empty datagram
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength) != 0) return;
    if (Cid::from(vc.dcid, vc.dcidlen) == server_cid_) {
      deliver(data);
      return;
    }
    if (vc.version == 0) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
    std::optional<ngtcp2_cid> retried_from;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      ngtcp2_cid odcid;
      if (ngtcp2_crypto_verify_retry_token(
              &odcid, hd.token.base, hd.token.len, fx_.token_secret.data(),
              fx_.token_secret.size(), hd.version, fx_.client_addr.data(),
              static_cast<ngtcp2_socklen>(fx_.client_addr.size()), &hd.dcid,
              10 * NGTCP2_SECONDS, now_) != 0) {
        return;
      }
      retried_from = odcid;
    }
    auto tls = crypto::tls::TlsSession::create(fx_.server_tls, crypto::tls::TlsCarrier::quic);
    check(tls.has_value());
    QuicCore::Options opts{fx_.transport, {}, fx_.server_addr, fx_.client_addr};
    opts.handshake_timeout = std::chrono::seconds(5);
    auto core = QuicCore::create_server(opts, hd, std::move(*tls), now_, retried_from);
    if (!core) return;
    (*core)->read_packet(fx_.client_addr, data, now_);
    std::size_t sent = 0;
    for (int i = 0; i < 4; ++i) {
      TxBatch out;
      const bool more = (*core)->write(out, 64, now_);
      for (const auto& p : out.packets) sent += p.size;
      if (!more) break;
    }
    check((*core)->phase() != Phase::established);
    // Unless a valid Retry token proved the address, a server sends at most three times what it
    // received before the address is validated.
    if (!retried_from) check(sent <= 3 * data.size());
  }

  // The client's real first Initial with input bytes written over parts of it.
  void stranger_from_initial(Reader& in) {
    base::Bytes pkt = first_initial_;
    const std::size_t edits = in.byte() % 8;
    for (std::size_t i = 0; i < edits && !pkt.empty(); ++i) {
      const std::size_t at = (std::size_t{in.byte()} << 8 | in.byte()) % pkt.size();
      pkt[at] = in.byte();
    }
    stranger(pkt);
  }

  // The server accepts what the client opened and reads up to `budget` × 64 bytes of each stream.
  void server_reads(std::size_t budget) {
    for (bool bidi : {true, false}) {
      while (auto id = server_->pop_incoming(bidi)) {
        check(std::find(streams_.begin(), streams_.end(), *id) != streams_.end());
        accepted_.push_back(*id);
      }
    }
    std::uint8_t buf[512];
    for (std::int64_t id : accepted_) {
      auto& got = read_[id];
      for (std::size_t left = budget * 64; left > 0;) {
        auto r = server_->stream_read(id, std::span(buf, std::min(sizeof buf, left)));
        got.insert(got.end(), buf, buf + r.n);
        left -= std::min(left, r.n);
        if (r.n == 0) break;
      }
    }
    while (auto d = server_->pop_datagram()) {
      check(datagrams_.contains(base::Bytes(d->begin(), d->end())));
    }
    (void)server_->take_events();
  }

  void advance(Timestamp step) {
    if (now_ + step > kStart + kTimeBudget) return;
    now_ += step;
    client_->handle_timer(now_);
    server_->handle_timer(now_);
  }

  void check_invariants() {
    check(server_->phase() == Phase::established);
    for (const auto& [id, got] : read_) {
      const auto& w = written_[id];
      check(got.size() <= w.size() && std::equal(got.begin(), got.end(), w.begin()));
    }
  }

  const Fixed& fx_;
  Timestamp now_ = kStart;
  std::unique_ptr<QuicCore> client_, server_;
  Cid server_cid_;
  base::Bytes first_initial_;
  std::vector<std::int64_t> streams_, accepted_;
  std::map<std::int64_t, base::Bytes> written_, read_;
  std::set<base::Bytes> datagrams_;
  std::vector<base::Bytes> held_;
  std::uint32_t pattern_ = 0;
};

}  // namespace quic_rx

inline int quic_receive(const std::uint8_t* data, std::size_t size) {
  quic_rx::Harness h;
  quic_rx::check(h.establish());
  quic_rx::Reader in(data, size);
  h.run(in);
  return 0;
}

}  // namespace tarnwick::transport::fuzz
