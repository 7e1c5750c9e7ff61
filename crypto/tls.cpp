/*
 * Makes self-signed Ed25519 certificates from an identity key pair and sets up TLS 1.3 sessions in
 * GnuTLS where the peer is judged by the key in its certificate, not by a certificate authority. A
 * config holds certificate, credentials and priorities, plus ticket and replay state for servers,
 * and its sessions share it. In the handshake the verify callback goes from the session pointer to
 * State::check_peer(), which asks the config's verifier; the verifiers here read the key with the
 * strict DER reader. Each session holds its config, so everything GnuTLS borrows from it outlives
 * the session.
 */
#include "crypto/tls.hpp"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "protocol/types.hpp"

namespace tarnwick::crypto::tls {
namespace {

using base::Bytes;
using base::ByteView;
using base::Result;

// --- adapters to the identity module --------------------------------------------------------

CryptoError tls_error(std::string message) { return CryptoError::tls(std::move(message)); }

Ed25519Key public_key_of(const IdentityKeypair& id) { return id.public_key_bytes(); }
std::string fingerprint_of(const Ed25519Key& key) { return identity::pubkey_fingerprint(key); }
std::string device_digits_of(const IdentityKeypair& id) {
  return protocol::DeviceId::from_pubkey(id.public_key_bytes()).as_str();
}

// --- strict DER ------------------------------------------------------------------------------

struct DerElement {
  // Both views point into the buffer given to read_der(), so they are valid only as long as that
  // buffer.
  ByteView content;
  ByteView rest;
};

// Splits one element off the front of `in` and returns its content and what follows it. For 30 03
// 02 01 05 ff the header is 2 and the length 3, so content is 02 01 05 and rest is ff. The tag is
// compared last, so an element with both a bad length and a wrong tag is reported for its length.
Result<DerElement, CryptoError> read_der(ByteView in, std::uint8_t expected_tag,
                                         std::string_view label) {
  if (in.empty()) return std::unexpected(tls_error("truncated ASN.1 DER tag"));
  const std::uint8_t tag = in[0];
  // All five low bits set announce a tag number that continues in further bytes, which this reader
  // does not handle.
  if ((tag & 0x1f) == 0x1f) {
    return std::unexpected(
        tls_error(fmt::format("unsupported high-tag-number ASN.1 DER tag 0x{:02x}", tag)));
  }
  if (in.size() < 2) return std::unexpected(tls_error("truncated ASN.1 DER length"));
  const std::uint8_t first = in[1];
  std::size_t header = 2;
  std::uint64_t length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x80) {
    return std::unexpected(tls_error("indefinite ASN.1 length is forbidden in DER"));
  } else if (first == 0xff) {
    return std::unexpected(tls_error("invalid reserved ASN.1 length byte 0xff"));
  } else {
    // Long form: the low seven bits count the length bytes that follow. 82 01 00 means two bytes
    // and a length of 256, with a header of 4 bytes including the tag.
    const std::size_t count = first & 0x7f;
    if (count > 4) {
      return std::unexpected(
          tls_error(fmt::format("ASN.1 DER length octet count {} exceeds maximum", count)));
    }
    header = 2 + count;
    if (in.size() < header) {
      return std::unexpected(tls_error("truncated ASN.1 DER multi-byte length"));
    }
    // The count is at least 1 here and the size was just checked, so in[2] exists. DER allows one
    // encoding per length, so a padded one is refused.
    if (in[2] == 0) {
      return std::unexpected(tls_error("non-canonical ASN.1 DER length with leading zero byte"));
    }
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    // Lengths up to 127 must use the short form: 81 7f is refused, 81 80 is the smallest accepted
    // long form.
    if (length < 128) {
      return std::unexpected(tls_error("non-canonical ASN.1 DER long-form length for value < 128"));
    }
  }
  if (length > UINT64_MAX - header) return std::unexpected(tls_error("ASN.1 DER length overflow"));
  const std::uint64_t needed = header + length;
  if (in.size() < needed) {
    return std::unexpected(tls_error(
        fmt::format("truncated ASN.1 DER value: needed {} bytes, have {}", needed, in.size())));
  }
  if (tag != expected_tag) {
    return std::unexpected(
        tls_error(fmt::format("unexpected ASN.1 DER tag for {}: expected 0x{:02x}, got 0x{:02x}",
                              label, expected_tag, tag)));
  }
  return DerElement{in.subspan(header, length), in.subspan(needed)};
}

// Compared with the whole content of the algorithm SEQUENCE, so parameters after the OID, even a
// NULL, make it unequal.
constexpr std::uint8_t kEd25519AlgorithmContent[] = {0x06, 0x03, 0x2b, 0x65, 0x70};

// --- GnuTLS object guards -----------------------------------------------------------------

struct PrivkeyGuard {
  gnutls_x509_privkey_t key = nullptr;
  ~PrivkeyGuard() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};
struct CrtGuard {
  gnutls_x509_crt_t crt = nullptr;
  ~CrtGuard() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

// Borrows the bytes without copying, so the source must outlive the datum. The const_cast is there
// because gnutls_datum_t has no const form; use it only for calls that read.
gnutls_datum_t datum_of(ByteView v) {
  return gnutls_datum_t{const_cast<unsigned char*>(v.data()), static_cast<unsigned>(v.size())};
}

std::string gnutls_text(int rc) { return gnutls_strerror(rc); }

// The key as GnuTLS sees it. GnuTLS cannot read PKCS#8 v2 (with the public key), so it gets the
// seed and public key raw.
Result<void, CryptoError> load_key(const IdentityKeypair& identity, PrivkeyGuard& out) {
  auto fail = [](const std::string& why) {
    return std::unexpected(tls_error("GnuTLS Ed25519 key load failed: " + why));
  };
  int rc = gnutls_x509_privkey_init(&out.key);
  if (rc < 0) return fail(gnutls_text(rc));
  // Kept in a local because x points into it until the import below is done.
  const Ed25519Key pub = public_key_of(identity);
  gnutls_datum_t x = datum_of(pub);
  gnutls_datum_t k = datum_of(identity.seed());
  // The null argument is the y coordinate; an Ed25519 public key has just the one value.
  rc = gnutls_x509_privkey_import_ecc_raw(out.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc < 0) return fail(gnutls_text(rc));
  return {};
}

constexpr std::time_t kNotBefore = 157766400;   // 1975-01-01T00:00:00Z
// Does not fit in 32 bits, so this needs a 64-bit time_t.
constexpr std::time_t kNotAfter = 67090118400;  // 4096-01-01T00:00:00Z

// Builds and self-signs the certificate; `crt` keeps it for the credentials.
Result<TlsIdentity, CryptoError> make_certificate(const IdentityKeypair& identity,
                                                  const PrivkeyGuard& key, CrtGuard& crt) {
  auto fail = [](int rc) {
    return std::unexpected(tls_error("self-signed cert generation failed: " + gnutls_text(rc)));
  };
  int rc = gnutls_x509_crt_init(&crt.crt);
  if (rc < 0) return fail(rc);

  std::uint8_t serial[16];
  rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  if (rc < 0) return fail(rc);
  // Clearing the top bit keeps the INTEGER from reading as negative, and a zero first byte becomes
  // 1 so that no leading zero remains: 0xff gives 0x7f, 0x80 gives 0x00 and then 0x01.
  serial[0] &= 0x7f;  // positive INTEGER
  if (serial[0] == 0) serial[0] = 1;

  const std::string common_name = "tarnwick-" + device_digits_of(identity);
  // The chain stops at the first failing call and leaves its code in rc. Signing must come last
  // because it covers the fields set before it; crt is passed as its own issuer, which makes the
  // certificate self-signed.
  if ((rc = gnutls_x509_crt_set_version(crt.crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt.crt, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt.crt, kNotBefore)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt.crt, kNotAfter)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0,
                                          common_name.data(),
                                          static_cast<unsigned>(common_name.size()))) < 0 ||
      (rc = gnutls_x509_crt_set_subject_alt_name(
           crt.crt, GNUTLS_SAN_DNSNAME, kEdgeServerName.data(),
           static_cast<unsigned>(kEdgeServerName.size()), GNUTLS_FSAN_APPEND)) < 0 ||
      (rc = gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt.crt, key.key)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_SHA512, 0)) < 0) {
    return fail(rc);
  }

  gnutls_datum_t der{};
  rc = gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_DER, &der);
  if (rc < 0) return fail(rc);
  TlsIdentity out;
  // GnuTLS allocated the DER buffer, so it is copied into the chain and then released with
  // gnutls_free().
  out.cert_chain.emplace_back(der.data, der.data + der.size);
  gnutls_free(der.data);
  out.private_key_der = base::Secret(identity.pkcs8_der());
  out.public_key = public_key_of(identity);
  return out;
}

// --- 0-RTT replay protection ------------------------------------------------------------------

// GnuTLS keys each ClientHello by its time window; a second sighting inside the window is a
// replay and its early data is refused (the handshake itself goes on).
class ReplayCache {
 public:
  // Plain function for GnuTLS to call; self is the pointer registered with
  // gnutls_anti_replay_set_ptr(). The key is binary and only lent for the call, so it is copied
  // with its explicit size.
  static int add(void* self, std::time_t expires, const gnutls_datum_t* key,
                 const gnutls_datum_t* /*data*/) {
    return static_cast<ReplayCache*>(self)->insert(
        expires, std::string(reinterpret_cast<const char*>(key->data), key->size));
  }

 private:
  static constexpr std::size_t kMaxEntries = 65536;

  // Returns 0 for a first sighting and a negative GnuTLS code otherwise. The lock is needed
  // because sessions of one config share this cache and may run on different threads.
  int insert(std::time_t expires, std::string key) {
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      // An entry is live while its expiry lies after now. With expiry 100 it blocks at 99, and at
      // 100 it counts as expired and is replaced, the same limit the sweep below uses.
      if (it->second > now) return GNUTLS_E_DB_ENTRY_EXISTS;
      entries_.erase(it);
    }
    // Expired entries are swept only when the table is full, so the walk over the whole map stays
    // rare and memory stays bounded.
    if (entries_.size() >= kMaxEntries) {
      std::erase_if(entries_, [now](const auto& e) { return e.second <= now; });
      // Still full: refuse early data rather than forget a live entry.
      if (entries_.size() >= kMaxEntries) return GNUTLS_E_DB_ERROR;
    }
    entries_.emplace(std::move(key), expires);
    return 0;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::time_t> entries_;
};

// QUIC forbids TLS 1.3 middlebox compatibility mode, so this string turns it off. Both strings
// first remove every version and then add TLS 1.3 back, which leaves no older version to fall back
// to.
constexpr const char* kPriorityQuic = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr const char* kPriorityStream = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// The largest 32-bit value. QUIC has its servers announce exactly this in tickets and limits early
// data by its own flow control.
constexpr std::size_t kMaxEarlyData = 0xffffffffu;

}  // namespace

// --- certificate and key extraction ---------------------------------------------------------

Result<TlsIdentity, CryptoError> generate_ed25519_tls_cert(const IdentityKeypair& identity) {
  PrivkeyGuard key;
  TW_TRY(load_key(identity, key));
  CrtGuard crt;
  return make_certificate(identity, key, crt);
}

// Walks the certificate in its fixed field order down to the public key. The certificate's
// signature, dates and names are not judged, so the result is the key the certificate states and
// nothing more.
Result<Ed25519Key, CryptoError> extract_ed25519_pubkey_from_cert_der(ByteView der) {
  TW_TRY_ASSIGN(auto cert, read_der(der, 0x30, "Certificate"));
  if (!cert.rest.empty()) {
    return std::unexpected(tls_error("trailing bytes after outer X.509 Certificate SEQUENCE"));
  }
  TW_TRY_ASSIGN(auto tbs, read_der(cert.content, 0x30, "tbsCertificate"));
  ByteView p = tbs.content;
  // The version is optional in the encoding, so it is skipped only when its tag is there.
  if (!p.empty() && p[0] == 0xa0) {
    TW_TRY_ASSIGN(auto version, read_der(p, 0xa0, "tbsCertificate.version"));
    p = version.rest;
  }
  // Four of the five fields share tag 0x30, so only their order tells them apart; the labels serve
  // the error messages. Tag and length are checked and the contents are left unread.
  static constexpr std::pair<std::uint8_t, std::string_view> kSkipped[] = {
      {0x02, "tbsCertificate.serialNumber"}, {0x30, "tbsCertificate.signature"},
      {0x30, "tbsCertificate.issuer"},       {0x30, "tbsCertificate.validity"},
      {0x30, "tbsCertificate.subject"},
  };
  for (const auto& [tag, label] : kSkipped) {
    TW_TRY_ASSIGN(auto element, read_der(p, tag, label));
    p = element.rest;
  }
  TW_TRY_ASSIGN(auto spki, read_der(p, 0x30, "tbsCertificate.subjectPublicKeyInfo"));
  TW_TRY_ASSIGN(auto algorithm, read_der(spki.content, 0x30, "subjectPublicKeyInfo.algorithm"));
  if (!std::ranges::equal(algorithm.content, kEd25519AlgorithmContent)) {
    return std::unexpected(
        tls_error("subjectPublicKeyInfo algorithm is not parameterless Ed25519 OID 1.3.101.112"));
  }
  // Continues right after the algorithm. What follows the key info in tbsCertificate, such as
  // extensions, is not read.
  TW_TRY_ASSIGN(auto bits, read_der(algorithm.rest, 0x03, "subjectPublicKeyInfo.subjectPublicKey"));
  if (!bits.rest.empty()) {
    return std::unexpected(tls_error("trailing bytes inside subjectPublicKeyInfo SEQUENCE"));
  }
  const ByteView content = bits.content;
  // One byte for the count of unused bits, which must be 0, plus 32 key bytes make 33. The size is
  // tested first, so content[0] is not read from an empty view.
  if (content.size() != 33 || content[0] != 0) {
    const std::string unused = content.empty() ? "none" : std::to_string(content[0]);
    return std::unexpected(tls_error(
        fmt::format("invalid Ed25519 subjectPublicKey BIT STRING (len={}, unused_bits={})",
                    content.size(), unused)));
  }
  Ed25519Key key;
  std::copy(content.begin() + 1, content.end(), key.begin());
  return key;
}

// For callers that need only the key or nothing; the reason for a failure is dropped.
std::optional<Ed25519Key> extract_ed25519_pubkey_from_cert(ByteView der) {
  auto key = extract_ed25519_pubkey_from_cert_der(der);
  if (!key) return std::nullopt;
  return *key;
}

// --- pinning and verifiers ------------------------------------------------------------------

Result<void, CryptoError> TofuPinStore::verify_expected_prefix(std::string_view expected_prefix,
                                                               const Ed25519Key& public_key) {
  // The given prefix is trimmed and its A to Z folded, so "AB12" is compared as "ab12". The
  // fingerprint is compared as it is, and an error carries both in the form that was compared.
  std::string normalized(protocol::trim_unicode_whitespace(expected_prefix));
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string fingerprint = fingerprint_of(public_key);
  if (fingerprint.starts_with(normalized)) return {};
  return std::unexpected(CryptoError::tofu_mismatch(std::move(normalized), std::move(fingerprint)));
}

Result<Ed25519Key, CryptoError> Ed25519PeerVerifier::verify_end_entity(ByteView der) const {
  TW_TRY_ASSIGN(auto key, extract_ed25519_pubkey_from_cert_der(der));
  // Without a configured prefix any certificate with a well-formed Ed25519 key passes, and the
  // returned key lets the caller decide.
  if (expected_fp_prefix_) TW_TRY(TofuPinStore::verify_expected_prefix(*expected_fp_prefix_, key));
  return key;
}

Result<Ed25519Key, CryptoError> OptionalEd25519ClientVerifier::verify_end_entity(
    ByteView der) const {
  // No prefix is checked on this side: the client's key is reported, and what it may do is for the
  // caller to decide.
  return extract_ed25519_pubkey_from_cert_der(der);
}

// --- configurations ---------------------------------------------------------------------------

struct TlsConfig::ServerResumption {
  gnutls_datum_t ticket_key{};
  gnutls_anti_replay_t anti_replay = nullptr;
  ReplayCache replay_cache;

  // The body runs before the members are destroyed, so the replay cache still exists while the
  // anti-replay object that points to it is released. gnutls_memset() is used for the ticket key
  // because a plain memset before a free may be optimised away.
  ~ServerResumption() {
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
    if (ticket_key.data) {
      gnutls_memset(ticket_key.data, 0, ticket_key.size);
      gnutls_free(ticket_key.data);
    }
  }
};

// Also runs for a config whose building failed halfway, hence the checks. Sessions use these
// objects without owning them and so must be gone first, which their config pointer ensures.
TlsConfig::~TlsConfig() {
  if (priority_quic_) gnutls_priority_deinit(priority_quic_);
  if (priority_stream_) gnutls_priority_deinit(priority_stream_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// What the session pointer designates: ngtcp2 reads it as its conn_ref (first member), the verify
// callback follows it to the session's state.
struct SessionAnchor {
  ngtcp2_crypto_conn_ref conn_ref;
  TlsSession::State* state;
};
// Only for a standard-layout type is the address of the struct also the address of its first
// member, which ngtcp2's reading of the pointer depends on.
static_assert(std::is_standard_layout_v<SessionAnchor>);

// Lives on the heap and must not move, because the anchor points back to it and GnuTLS holds the
// anchor's address. The destructor body ends the GnuTLS session before the config member is
// released.
struct TlsSession::State {
  SessionAnchor anchor{};
  gnutls_session_t session = nullptr;
  TlsConfigPtr config;
  TlsCarrier carrier = TlsCarrier::stream;
  std::optional<CryptoError> peer_error;

  ~State() {
    if (session) gnutls_deinit(session);
  }

  // The verifier's decision on whatever certificate GnuTLS holds for the peer.
  Result<std::optional<Ed25519Key>, CryptoError> check_peer() {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    const CertificateVerifier& verifier = config->verifier();
    // No certificate is a valid outcome when the verifier allows it, and gives an empty optional.
    // Otherwise the verifier gets an empty view, which the DER reader refuses as a truncated tag.
    if ((certs == nullptr || count == 0) && verifier.allows_no_certificate()) {
      return std::optional<Ed25519Key>{};
    }
    // Only the first certificate, the peer's own, is looked at; further ones in the chain have no
    // effect.
    const ByteView end_entity =
        (certs && count > 0) ? ByteView(certs[0].data, certs[0].size) : ByteView{};
    auto key = verifier.verify_end_entity(end_entity);
    if (!key) {
      // Kept because the callback can return only a number to GnuTLS; peer_check_error() gives the
      // reason afterwards.
      peer_error = key.error();
      return std::unexpected(key.error());
    }
    return std::optional<Ed25519Key>(*key);
  }
};

namespace {

// Called by GnuTLS during the handshake, where any nonzero result ends it. A missing anchor or
// state counts as a refusal.
int verify_callback(gnutls_session_t session) {
  auto* anchor = static_cast<SessionAnchor*>(gnutls_session_get_ptr(session));
  if (anchor == nullptr || anchor->state == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  return anchor->state->check_peer() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

// build() makes what both roles need. Only the server builder goes on to enable_resumption(), so
// resumption_ must not be used for a client config.
struct TlsConfigAccess {
  static Result<std::shared_ptr<TlsConfig>, CryptoError> build(
      TlsRole role, const IdentityKeypair& identity, ByteView alpn,
      std::shared_ptr<const CertificateVerifier> verifier);
  static Result<void, CryptoError> enable_resumption(TlsConfig& config);
};

// Shared part of both builders: certificate, credentials, priorities.
Result<std::shared_ptr<TlsConfig>, CryptoError> TlsConfigAccess::build(
    TlsRole role, const IdentityKeypair& identity, ByteView alpn,
    std::shared_ptr<const CertificateVerifier> verifier) {
  std::shared_ptr<TlsConfig> config(new TlsConfig());
  config->verifier_ = std::move(verifier);
  PrivkeyGuard key;
  TW_TRY(load_key(identity, key));
  CrtGuard crt;
  TW_TRY_ASSIGN(config->identity_, make_certificate(identity, key, crt));
  config->role_ = role;
  config->alpn_.assign(alpn.begin(), alpn.end());

  auto fail = [](int rc) { return std::unexpected(tls_error(gnutls_text(rc))); };
  int rc = gnutls_certificate_allocate_credentials(&config->credentials_);
  if (rc < 0) return fail(rc);
  // The credentials keep their own copy of certificate and key, so both guards may free theirs on
  // return.
  rc = gnutls_certificate_set_x509_key(config->credentials_, &crt.crt, 1, key.key);
  if (rc < 0) return fail(rc);
  gnutls_certificate_set_verify_function(config->credentials_, &verify_callback);
  if ((rc = gnutls_priority_init(&config->priority_quic_, kPriorityQuic, nullptr)) < 0 ||
      (rc = gnutls_priority_init(&config->priority_stream_, kPriorityStream, nullptr)) < 0) {
    return fail(rc);
  }
  return config;
}

// Servers: session tickets (resumption, 0-RTT) with replay protection of early data.
Result<void, CryptoError> TlsConfigAccess::enable_resumption(TlsConfig& config) {
  auto fail = [](int rc) { return std::unexpected(tls_error(gnutls_text(rc))); };
  // Stored in the config before it is filled, so after a failure below its destructor releases
  // whatever was already made.
  config.resumption_ = std::make_unique<TlsConfig::ServerResumption>();
  auto& r = *config.resumption_;
  // The key is new for each config, so a ticket can be resumed only by a server session of the
  // same config.
  int rc = gnutls_session_ticket_key_generate(&r.ticket_key);
  if (rc < 0) return fail(rc);
  rc = gnutls_anti_replay_init(&r.anti_replay);
  if (rc < 0) return fail(rc);
  gnutls_anti_replay_set_add_function(r.anti_replay, &ReplayCache::add);
  // GnuTLS keeps this address. It stays valid because the struct sits behind a unique_ptr and is
  // not moved with its owner.
  gnutls_anti_replay_set_ptr(r.anti_replay, &r.replay_cache);
  return {};
}

Result<TlsConfigPtr, CryptoError> build_client_tls_config(
    const IdentityKeypair& identity, std::optional<std::string> expected_fp_prefix, ByteView alpn) {
  TW_TRY_ASSIGN(
      auto config,
      TlsConfigAccess::build(TlsRole::client, identity, alpn,
                             std::make_shared<Ed25519PeerVerifier>(std::move(expected_fp_prefix))));
  return TlsConfigPtr(std::move(config));
}

Result<TlsConfigPtr, CryptoError> build_server_tls_config(const IdentityKeypair& identity,
                                                          ByteView alpn) {
  TW_TRY_ASSIGN(auto config,
                TlsConfigAccess::build(TlsRole::server, identity, alpn,
                                       std::make_shared<OptionalEd25519ClientVerifier>()));
  TW_TRY(TlsConfigAccess::enable_resumption(*config));
  return TlsConfigPtr(std::move(config));
}

// --- sessions -------------------------------------------------------------------------------

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete. A move hands over the pointer and leaves the State in
// place, so addresses held by GnuTLS and ngtcp2 stay good. A moved-from session has no state and
// may only be assigned to or destroyed.
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

// Prepares a session but does no handshake. On each error return the State's destructor releases
// what was set up so far.
Result<TlsSession, CryptoError> TlsSession::create(TlsConfigPtr config, TlsCarrier carrier,
                                                   const TlsSessionOptions& options) {
  auto fail = [](int rc) { return std::unexpected(tls_error(gnutls_text(rc))); };
  auto state = std::make_unique<State>();
  state->anchor.state = state.get();
  state->config = std::move(config);
  state->carrier = carrier;
  // Read through the state, since the parameter has been moved from.
  const TlsConfig& cfg = *state->config;
  const bool server = cfg.role() == TlsRole::server;
  const bool quic = carrier == TlsCarrier::quic;

  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA;
  // QUIC marks the end of early data by its packet types and does not use the TLS EndOfEarlyData
  // message.
  if (quic) flags |= GNUTLS_NO_END_OF_EARLY_DATA;
  // Here tickets go out only when the QUIC code asks for them; stream servers leave sending to
  // GnuTLS.
  if (quic && server) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
  int rc = gnutls_init(&state->session, flags);
  if (rc < 0) {
    // Keeps the destructor from releasing a session that was never set up.
    state->session = nullptr;
    return fail(rc);
  }
  gnutls_session_t s = state->session;
  // Must be in place before the handshake, because the verify callback and ngtcp2 both start from
  // this pointer.
  gnutls_session_set_ptr(s, &state->anchor);
  rc = gnutls_priority_set(s, quic ? cfg.priority_quic_ : cfg.priority_stream_);
  if (rc < 0) return fail(rc);
  rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cfg.credentials_);
  if (rc < 0) return fail(rc);

  gnutls_datum_t alpn = datum_of(cfg.alpn());
  // Mandatory means that a peer without this one protocol fails the handshake instead of going on
  // with none.
  unsigned alpn_flags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  rc = gnutls_alpn_set_protocols(s, &alpn, 1, alpn_flags);
  if (rc < 0) return fail(rc);

  if (server) {
    // Asks for a client certificate without requiring one; whether a client may come without it is
    // left to the verifier in check_peer().
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
    rc = gnutls_session_ticket_enable_server(s, &cfg.resumption_->ticket_key);
    if (rc < 0) return fail(rc);
    gnutls_anti_replay_enable(s, cfg.resumption_->anti_replay);
    rc = gnutls_record_set_max_early_data_size(s, kMaxEarlyData);
    if (rc < 0) return fail(rc);
  } else if (!options.server_name.empty()) {
    rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, options.server_name.data(),
                                options.server_name.size());
    if (rc < 0) return fail(rc);
  }
  return TlsSession(std::move(state));
}

gnutls_session_t TlsSession::native() const { return state_->session; }
const TlsConfig& TlsSession::config() const { return *state_->config; }
TlsCarrier TlsSession::carrier() const { return state_->carrier; }

// Until this is called get_conn is null, so set it before ngtcp2 handles the session. user_data is
// only stored here, not owned.
void TlsSession::set_quic_conn_ref(ngtcp2_crypto_get_conn get_conn, void* user_data) {
  state_->anchor.conn_ref.get_conn = get_conn;
  state_->anchor.conn_ref.user_data = user_data;
}

ngtcp2_crypto_conn_ref* TlsSession::quic_conn_ref() { return &state_->anchor.conn_ref; }

const std::optional<CryptoError>& TlsSession::peer_check_error() const {
  return state_->peer_error;
}

// Repeats the callback's decision once the handshake is done and also hands over the key, which
// the callback cannot return. An empty optional means the peer showed no certificate and that was
// allowed.
Result<std::optional<Ed25519Key>, CryptoError> TlsSession::verify_after_handshake() {
  return state_->check_peer();
}

bool TlsSession::is_resumed() const { return gnutls_session_is_resumed(state_->session) != 0; }

// Copies the name, since GnuTLS owns the selected bytes. Gives nullopt when no protocol has been
// agreed, as before the handshake.
std::optional<Bytes> TlsSession::selected_alpn() const {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(state_->session, &selected) < 0) return std::nullopt;
  return Bytes(selected.data, selected.data + selected.size);
}

}  // namespace tarnwick::crypto::tls
