#pragma once
// TLS 1.3 with self-signed Ed25519 identity certificates and fingerprint-prefix pinning, for both
// session carriers: QUIC (ngtcp2's GnuTLS backend drives the handshake) and TLS over a byte
// stream (TCP relay, WebSocket, multiplexed stream; GnuTLS push/pull on memory buffers).
//
// One builder serves both: build a TlsConfig once (per listener or per outgoing connect), then
// create one TlsSession per connection with the carrier it runs on.
//
// QUIC, client or server:
//   auto cfg = tls::build_client_tls_config(identity, pin_prefix, alpn);   // or _server_
//   auto s = tls::TlsSession::create(*cfg, tls::TlsCarrier::quic);
//   ngtcp2_crypto_gnutls_configure_client_session(s->native());           // _server_ on servers
//   s->set_quic_conn_ref(&get_conn, my_connection);   // ngtcp2 reaches its conn through this
//   ngtcp2_conn_set_tls_native_handle(conn, s->native());
//   ... on handshake_completed (client) / handshake_confirmed (server, and the client before it
//   treats the session as accepted):
//   auto peer = s->verify_after_handshake();   // re-runs the pin check; resumed sessions skip
//                                              // the handshake-time callback
//   Server 0-RTT: call gnutls_session_ticket_send(s->native(), 1, 0) in handshake_completed
//   (QUIC sessions do not send tickets on their own).
//   NEVER call gnutls_session_set_ptr on these sessions: the session pointer is the
//   ngtcp2_crypto_conn_ref that this class owns and through which the verify callback finds the
//   session's pin check.
//
// Stream: create with TlsCarrier::stream, install push/pull/pull-timeout transport functions
// (gnutls_transport_set_ptr is free for the caller), drive gnutls_handshake, then call
// verify_after_handshake() as above.
//
// A verifier refusal makes the handshake fail with GNUTLS_E_CERTIFICATE_ERROR (alert
// bad_certificate); the reason, with its fixed text, is then in TlsSession::peer_check_error().
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/identity.hpp"

namespace tarnwick::crypto::tls {

using Ed25519Key = Ed25519PublicKey;

// First subject alternative name of every identity certificate and the default TLS server name
// that clients send. The transport uses the same value.
inline constexpr std::string_view kEdgeServerName = "edge.ostermoor.net";

// Result of certificate generation.
struct TlsIdentity {
  std::vector<base::Bytes> cert_chain;  // exactly one DER certificate, self-signed
  base::Secret private_key_der;         // copy of the identity's PKCS#8 document, wiped on drop
  Ed25519Key public_key{};
};

// Self-signed X.509 v3 certificate over the identity's Ed25519 key: CN "tarnwick-<device id>",
// SANs kEdgeServerName and "localhost", valid 1975-01-01 to 4096-01-01. A new one every call.
base::Result<TlsIdentity, CryptoError> generate_ed25519_tls_cert(const IdentityKeypair& identity);

// The raw Ed25519 key of a certificate, by a strict DER walk (no library parser). Errors are
// CryptoError::Tls with the walk's reason.
base::Result<Ed25519Key, CryptoError> extract_ed25519_pubkey_from_cert_der(base::ByteView der);
// Same walk; nullopt for any failure.
std::optional<Ed25519Key> extract_ed25519_pubkey_from_cert(base::ByteView der);

// Trust-on-first-use prefix check; holds no pins itself.
struct TofuPinStore {
  // Prefix is trimmed and lower-cased; empty matches every key. Mismatch: TofuMismatch with the
  // normalised prefix and the whole 24-digit fingerprint.
  static base::Result<void, CryptoError> verify_expected_prefix(std::string_view expected_prefix,
                                                                const Ed25519Key& public_key);
};

// Decides on the peer's end-entity certificate. Intermediates, names, validity dates and stapled
// status are ignored; handshake signatures are checked by GnuTLS itself.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // The peer's key when its certificate is acceptable.
  virtual base::Result<Ed25519Key, CryptoError> verify_end_entity(base::ByteView der) const = 0;
  // Whether a peer that sends no certificate at all is let through (client auth is optional).
  virtual bool allows_no_certificate() const = 0;
};

// Used by clients on the server's certificate: strict key extraction, then the optional pin.
class Ed25519PeerVerifier final : public CertificateVerifier {
 public:
  explicit Ed25519PeerVerifier(std::optional<std::string> expected_fp_prefix)
      : expected_fp_prefix_(std::move(expected_fp_prefix)) {}
  base::Result<Ed25519Key, CryptoError> verify_end_entity(base::ByteView der) const override;
  bool allows_no_certificate() const override { return false; }
  const std::optional<std::string>& expected_fp_prefix() const { return expected_fp_prefix_; }

 private:
  std::optional<std::string> expected_fp_prefix_;
};

// Used by servers on an (optional) client certificate: strict key extraction only.
class OptionalEd25519ClientVerifier final : public CertificateVerifier {
 public:
  base::Result<Ed25519Key, CryptoError> verify_end_entity(base::ByteView der) const override;
  bool allows_no_certificate() const override { return true; }
};

enum class TlsRole { client, server };
// Which transport runs the session; decides GnuTLS init flags and priority string.
enum class TlsCarrier { quic, stream };

// Immutable once built; share it (it is thread-safe) across any number of sessions.
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  TlsRole role() const { return role_; }
  const base::Bytes& alpn() const { return alpn_; }
  const TlsIdentity& identity() const { return identity_; }
  const CertificateVerifier& verifier() const { return *verifier_; }
  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  friend struct TlsConfigAccess;
  friend class TlsSession;
  struct ServerResumption;
  TlsConfig() = default;

  TlsRole role_ = TlsRole::client;
  base::Bytes alpn_;
  TlsIdentity identity_;
  std::shared_ptr<const CertificateVerifier> verifier_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_quic_ = nullptr;
  gnutls_priority_t priority_stream_ = nullptr;
  std::unique_ptr<ServerResumption> resumption_;  // servers: ticket key and 0-RTT anti-replay
};

using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// TLS 1.3 only, the identity certificate as client certificate, the server's certificate checked
// by Ed25519PeerVerifier (pin when `expected_fp_prefix` is given), ALPN = exactly `alpn`, early
// data on.
base::Result<TlsConfigPtr, CryptoError> build_client_tls_config(
    const IdentityKeypair& identity, std::optional<std::string> expected_fp_prefix,
    base::ByteView alpn);
// TLS 1.3 only, the identity certificate as server certificate, client certificate requested but
// optional (OptionalEd25519ClientVerifier), ALPN = exactly `alpn`, early data up to 2^32-1 bytes
// with session tickets and replay protection.
base::Result<TlsConfigPtr, CryptoError> build_server_tls_config(const IdentityKeypair& identity,
                                                                base::ByteView alpn);

struct TlsSessionOptions {
  // Client only: the server name sent in the handshake (never checked by the peer).
  std::string server_name{kEdgeServerName};
};

// One configured gnutls_session_t; owns and frees it. Movable; the native handle stays valid
// across moves.
class TlsSession {
 public:
  static base::Result<TlsSession, CryptoError> create(TlsConfigPtr config, TlsCarrier carrier,
                                                      const TlsSessionOptions& options = {});
  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  ~TlsSession();

  gnutls_session_t native() const;
  const TlsConfig& config() const;
  TlsCarrier carrier() const;

  // QUIC: fills the ngtcp2_crypto_conn_ref that the session pointer designates.
  void set_quic_conn_ref(ngtcp2_crypto_get_conn get_conn, void* user_data);
  // The conn_ref itself (what gnutls_session_get_ptr returns for every TlsSession).
  ngtcp2_crypto_conn_ref* quic_conn_ref();

  // Why the verifier refused the peer in this session's handshake (or in
  // verify_after_handshake); display text via its message().
  const std::optional<CryptoError>& peer_check_error() const;

  // After a successful handshake: runs the verifier again on the peer certificate GnuTLS holds
  // (needed because resumed sessions skip the verify callback) and returns the peer's key, or
  // nullopt for a server whose client sent no certificate. The verifier's error otherwise.
  base::Result<std::optional<Ed25519Key>, CryptoError> verify_after_handshake();

  bool is_resumed() const;
  // The negotiated ALPN identifier, if any.
  std::optional<base::Bytes> selected_alpn() const;

  struct State;  // opaque

 private:
  explicit TlsSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::crypto::tls
