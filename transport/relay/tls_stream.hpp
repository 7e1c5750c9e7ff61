#pragma once
// TLS over any ordered byte stream (a TCP socket, another TLS stream, a relay splice), on GnuTLS.
// GnuTLS never sees a socket: its push function appends records to an output buffer and its pull
// function serves bytes the reader fetched from the lower stream, so the same class runs the
// inner session of a relayed connection over plain TCP or over the outer TLS of a wss:// relay.
//
// Contract (the TcpMuxByteStream one, so the TCP-443 multiplexer runs on it directly):
// - One write pump per stream, a task that writes the output buffer to the lower stream in order.
//   Readers never wait for writes; write_all returns once its records reached the lower stream.
// - read_some and write_all may run at the same time from two tasks; each by one task at a time.
//   GnuTLS is only called under the stream's mutex, which is never held across a wait.
// - The pump runs on the executor given at creation. Give the stream the strand its reader and
//   writer run on, so that the lower stream sees one call at a time.
// - A failed handshake sends GnuTLS's alert for the error before it returns.
// - Dropping the stream shuts the lower stream down (pending operations on it fail).
#include <gnutls/gnutls.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "crypto/tls.hpp"
#include "transport/error.hpp"
#include "transport/mux/tcp_mux.hpp"

namespace tarnwick::transport {

// Trust anchors for the outer TLS of wss:// relays. Immutable once built; share it.
class RootStore {
 public:
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // The distribution's copy of the Mozilla CA list (the system trust store). A store whose roots
  // could not be loaded is empty, and every server is then refused.
  static std::shared_ptr<const RootStore> system();
  // Only the given certificates (PEM, one or more) as trust anchors. Error: Crypto (TLS kind).
  static TransportResult<std::shared_ptr<const RootStore>> from_pem(std::string_view pem);

  std::size_t size() const { return count_; }
  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  RootStore() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::size_t count_ = 0;
};

class TlsStream final : public ClosableByteStream {
 public:
  struct Impl;

  // A session with the device identity (client or server by the config's role); the handshake
  // is not started. Error: Crypto when the session cannot be set up.
  static TransportResult<std::shared_ptr<TlsStream>> create(
      std::shared_ptr<TcpMuxByteStream> lower, crypto::tls::TlsConfigPtr config,
      const boost::asio::any_io_executor& ex, const crypto::tls::TlsSessionOptions& options = {});
  // Client of a public server: TLS 1.2 or 1.3 with the library's default ciphers, the store's
  // roots, the certificate checked against `host` (a DNS name, or an IP address, which is then
  // not sent as server name), ALPN exactly `alpn`, no client certificate. Error: Crypto.
  static TransportResult<std::shared_ptr<TlsStream>> create_webpki_client(
      std::shared_ptr<TcpMuxByteStream> lower, std::shared_ptr<const RootStore> roots,
      const std::string& host, std::string_view alpn, const boost::asio::any_io_executor& ex);
  // A session the caller configured (credentials, priorities, verification); owned and freed by
  // the stream. Its transport functions and session pointer are set here.
  static std::shared_ptr<TlsStream> adopt(std::shared_ptr<TcpMuxByteStream> lower,
                                          gnutls_session_t session,
                                          const boost::asio::any_io_executor& ex);

  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake to its end. Failure: Io with GnuTLS's text (and the pin check's reason
  // when our verifier refused the peer); the alert has been sent.
  base::Task<TransportResult<void>> handshake();
  // Identity sessions, after the handshake: the peer's key (nullopt for a server whose client
  // sent no certificate), checked once more by the config's verifier.
  TransportResult<std::optional<crypto::tls::Ed25519Key>> verify_peer();
  // The DER of the first certificate the peer presented, if any.
  std::optional<base::Bytes> peer_certificate() const;
  std::optional<std::string> selected_alpn() const;

  // Application data; 0 after the peer's close_notify. A lower stream that ends without one is
  // an Io error (connection reset).
  base::Task<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  base::Task<TransportResult<void>> write_all(base::ByteView data) override;
  // close_notify, then the lower stream's write direction.
  base::Task<void> shutdown_write() override;
  void close() override;

 private:
  explicit TlsStream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::transport
