/*
 * Tests the TLS layer from the bytes up: DER reading of keys, the fingerprint pin, then whole
 * handshakes. Hand-built DER elements and certificates made directly with GnuTLS feed the key
 * reader inputs that the project's own generator would not produce. For handshakes, a fixture
 * supplies two fixed identities and one server config, and a client and a server session run
 * either over a socket pair on two threads or step by step over memory buffers. Resumption and
 * replay tests first run a complete connection to obtain a ticket, then offer it to a new session
 * built from the same server config, which holds the ticket key and the replay record.
 */
#include "crypto/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "protocol/types.hpp"

namespace tarnwick::crypto::tls {
namespace {

using base::Bytes;
using base::ByteView;

// The seed is one byte repeated 32 times, so the same fill gives the same key on every run and
// different fills keep the peers of a test apart.
IdentityKeypair identity_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return std::move(*IdentityKeypair::from_ed25519_seed(seed));
}

// Four bytes long. Tests that set up a raw GnuTLS peer write that length as a literal 4 in their
// ALPN datum, so a change of length here must be carried over there.
const Bytes kAlpn = {'t', 'w', '/', '1'};

// --- minimal DER building for synthetic certificates ------------------------------------------

Bytes tlv(std::uint8_t tag, const Bytes& content) {
  // DER demands the shortest length form: 33 content bytes give the single byte 21, 200 give 81
  // c8, and 300 give 82 01 2c. Content must stay below 65536 bytes, since two length bytes are the
  // longest form written.
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  // Empty parts add nothing, which is how the builders below leave out optional fields.
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kEd25519Alg = tlv(0x30, {0x06, 0x03, 0x2b, 0x65, 0x70});
Bytes key_bits(std::uint8_t fill = 0x42) {
  // The first content byte of a BIT STRING counts the unused bits at its end, so a 32-byte key
  // takes 33 bytes with a leading 0.
  Bytes b(33, fill);
  b[0] = 0;
  return tlv(0x03, b);
}
Bytes spki(const Bytes& alg = kEd25519Alg, const Bytes& bits = key_bits(),
           const Bytes& extra = {}) {
  // The extra bytes land inside the SEQUENCE and are counted in its length, so they test for
  // leftovers within the key info rather than after the certificate.
  return tlv(0x30, cat({alg, bits, extra}));
}
Bytes certificate(const Bytes& key_info, bool with_version = true, const Bytes& after_spki = {},
                  const Bytes& after_tbs = {}) {
  // Version sits in an explicit [0] wrapper, where the value 2 means v3. It is optional in X.509,
  // so the walk has to cope with its absence.
  const Bytes version = with_version ? tlv(0xa0, tlv(0x02, {0x02})) : Bytes{};
  // The four empty SEQUENCEs take the places of signature algorithm, issuer, validity and subject.
  // The walk must step over them by tag and length alone; if it ever parsed their content, the
  // synthetic certificates would stop being accepted.
  const Bytes tbs = tlv(0x30, cat({version, tlv(0x02, {0x01}), tlv(0x30, {}), tlv(0x30, {}),
                                   tlv(0x30, {}), tlv(0x30, {}), key_info, after_spki}));
  return tlv(0x30, cat({tbs, after_tbs}));
}

// Folds success and failure into one string so that tables can list both. Each failure is also
// checked to be of kind Tls, and the text compared is the bare detail, without the prefix that
// message() adds.
std::string der_error(ByteView der) {
  auto r = extract_ed25519_pubkey_from_cert_der(der);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), CryptoError::Kind::Tls);
  return r.error().detail();
}

// --- raw GnuTLS certificates of other kinds -------------------------------------------------

struct RawCert {
  // The struct owns these handles. Hold it through the unique_ptr that raw_cert returns: a copy
  // would free the same handles a second time.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t creds = nullptr;
  Bytes der;
  ~RawCert() {
    // Null checks let a partly built object be destroyed.
    if (creds) gnutls_certificate_free_credentials(creds);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

// A self-signed certificate for `pk` (ECDSA P-256 or Ed25519) that expired in 2001.
std::unique_ptr<RawCert> raw_cert(gnutls_pk_algorithm_t pk) {
  auto c = std::make_unique<RawCert>();
  gnutls_x509_privkey_init(&c->key);
  // GnuTLS takes the curve through the bits argument, encoded by this macro, instead of a key
  // size.
  const unsigned bits = pk == GNUTLS_PK_ECDSA ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)
                                              : GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519);
  EXPECT_EQ(gnutls_x509_privkey_generate(c->key, pk, bits, 0), 0);
  gnutls_x509_crt_init(&c->crt);
  const unsigned char serial[] = {7};
  gnutls_x509_crt_set_version(c->crt, 3);
  gnutls_x509_crt_set_serial(c->crt, serial, 1);
  gnutls_x509_crt_set_activation_time(c->crt, 946684800);  // 2000
  gnutls_x509_crt_set_expiration_time(c->crt, 978307200);  // 2001
  gnutls_x509_crt_set_dn_by_oid(c->crt, GNUTLS_OID_X520_COMMON_NAME, 0, "stranger", 8);
  gnutls_x509_crt_set_key(c->crt, c->key);
  // Ed25519 signatures are defined with SHA-512, while ECDSA leaves the digest open and is paired
  // with SHA-256 here.
  const auto digest = pk == GNUTLS_PK_ECDSA ? GNUTLS_DIG_SHA256 : GNUTLS_DIG_SHA512;
  // Passing the certificate as its own issuer makes it self-signed. Signing has to follow the
  // setters, because the signature covers the fields they write.
  EXPECT_EQ(gnutls_x509_crt_sign2(c->crt, c->crt, c->key, digest, 0), 0);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(c->crt, GNUTLS_X509_FMT_DER, &der);
  // The export allocates its buffer, so the bytes are copied out before it is freed.
  c->der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_certificate_allocate_credentials(&c->creds);
  EXPECT_EQ(gnutls_certificate_set_x509_key(c->creds, &c->crt, 1, c->key), 0);
  return c;
}

// --- certificate ------------------------------------------------------------------------------

TEST(TlsCertificate, FieldsReadBack) {
  // generate() writes a PKCS#8 v2 document, which GnuTLS cannot read itself.
  auto identity = IdentityKeypair::generate();
  ASSERT_TRUE(identity);
  auto bundle = generate_ed25519_tls_cert(*identity);
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_EQ(bundle->cert_chain.size(), 1u);
  EXPECT_EQ(bundle->public_key, identity->public_key_bytes());
  // The bundle must carry the identity's key document byte for byte, not a re-encoded one.
  EXPECT_TRUE(std::ranges::equal(bundle->private_key_der.view(), identity->pkcs8_der()));

  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  const Bytes& der = bundle->cert_chain[0];
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);

  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, nullptr), GNUTLS_PK_EDDSA_ED25519);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_EDDSA_ED25519);
  // Both limits are midnight UTC on 1 January: 157766400 is 1826 days after 1970, hence 1975, and
  // 67090118400 is 776506 days, hence 4096. The second needs a time_t wider than 32 bits.
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);

  const std::string expected_dn =
      "CN=tarnwick-" + protocol::DeviceId::from_pubkey(identity->public_key_bytes()).as_str();
  gnutls_datum_t dn{};
  ASSERT_EQ(gnutls_x509_crt_get_dn3(crt, &dn, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dn.data), dn.size), expected_dn);
  gnutls_free(dn.data);
  // Issuer and subject must be the same name, as the certificate signs itself.
  ASSERT_EQ(gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dn.data), dn.size), expected_dn);
  gnutls_free(dn.data);

  std::vector<std::string> sans;
  for (unsigned i = 0;; ++i) {
    char name[256];
    // The size is both input and output: the call replaces the buffer capacity with the name's
    // length, so it has to be reset for each index.
    size_t size = sizeof name;
    const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &size, nullptr);
    // GnuTLS gives no count of names; this code for an index past the last one is what ends the
    // loop.
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    ASSERT_EQ(type, GNUTLS_SAN_DNSNAME);
    sans.emplace_back(name, size);
  }
  EXPECT_EQ(sans, (std::vector<std::string>{std::string(kEdgeServerName), "localhost"}));

  // Starts non-zero so that a call which never writes the status cannot pass the check below. The
  // flag drops the demand that a signer be a CA.
  unsigned status = 1;
  ASSERT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_DISABLE_CA_SIGN, &status), 0);
  EXPECT_EQ(status, 0u) << "self-signature does not verify";
  gnutls_x509_crt_deinit(crt);

  auto key = extract_ed25519_pubkey_from_cert_der(der);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, identity->public_key_bytes());
  EXPECT_EQ(extract_ed25519_pubkey_from_cert(der), identity->public_key_bytes());
}

TEST(TlsCertificate, SeedFormIdentityWorksToo) {
  // Starts from a raw seed where the test above starts from generate(); the certificate must carry
  // the right key for both origins.
  auto identity = identity_from(9);
  auto bundle = generate_ed25519_tls_cert(identity);
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(extract_ed25519_pubkey_from_cert(bundle->cert_chain[0]), identity.public_key_bytes());
}

// --- strict DER walk --------------------------------------------------------------------------

TEST(StrictDer, ElementReaderErrors) {
  struct Case {
    Bytes der;
    std::string error;
  };
  // The sizes in the truncation messages cover the whole element, header included. 30 03 02 has 2
  // header bytes and announces 3 more, so 5 are needed and 3 are there; 30 84 10 00 00 00 needs 6
  // + 268435456 = 268435462. The case 30 81 05 supplies its five content bytes, so only the form
  // of its length can be refused.
  const std::vector<Case> cases = {
      {{}, "truncated ASN.1 DER tag"},
      {{0x1f, 0x00}, "unsupported high-tag-number ASN.1 DER tag 0x1f"},
      {{0x30}, "truncated ASN.1 DER length"},
      {{0x30, 0x80, 0x00, 0x00}, "indefinite ASN.1 length is forbidden in DER"},
      {{0x30, 0xff}, "invalid reserved ASN.1 length byte 0xff"},
      {{0x30, 0x85, 0, 0, 0, 0, 5}, "ASN.1 DER length octet count 5 exceeds maximum"},
      {{0x30, 0x82, 0x01}, "truncated ASN.1 DER multi-byte length"},
      {{0x30, 0x82, 0x00, 0x80}, "non-canonical ASN.1 DER length with leading zero byte"},
      {{0x30, 0x81, 0x05, 1, 2, 3, 4, 5},
       "non-canonical ASN.1 DER long-form length for value < 128"},
      {{0x30, 0x03, 0x02}, "truncated ASN.1 DER value: needed 5 bytes, have 3"},
      {{0x30, 0x84, 0x10, 0, 0, 0}, "truncated ASN.1 DER value: needed 268435462 bytes, have 6"},
      // The tag is compared only once the element is known to be complete.
      {{0x31, 0x05}, "truncated ASN.1 DER value: needed 7 bytes, have 2"},
      {{0x31, 0x00}, "unexpected ASN.1 DER tag for Certificate: expected 0x30, got 0x31"},
  };
  for (const auto& c : cases) EXPECT_EQ(der_error(c.der), c.error) << base::to_hex(c.der);
}

TEST(StrictDer, CertificateWalk) {
  Bytes good = certificate(spki());
  Bytes trailing = good;
  trailing.push_back(0);
  // Appends an explicit NULL (05 00) after the right identifier; a reader that compared only the
  // identifier would let it through.
  Bytes null_param = tlv(0x30, {0x06, 0x03, 0x2b, 0x65, 0x70, 0x05, 0x00});
  // Has the right length of 33 but claims one unused bit, so only the check of that first byte can
  // refuse it.
  Bytes unused_one(33, 0x42);
  unused_one[0] = 1;

  struct Case {
    std::string name;
    Bytes der;
    std::string error;
  };
  // Each refused case is built to reach one particular check. The short key is 32 zero bytes, read
  // as an unused-bits count of 0 and 31 key bytes. An empty bit string has no first byte, hence
  // "none". The case with bytes trailing inside the key info also has an empty bit string, so the
  // text shows which check ran first.
  const std::vector<Case> cases = {
      {"synthetic certificate", good, "ok"},
      {"no explicit version", certificate(spki(), false), "ok"},
      {"unique ids and extensions after the key info are not read",
       certificate(spki(), true, tlv(0xa3, {0xde, 0xad})), "ok"},
      {"signature algorithm and value are not read",
       certificate(spki(), true, {}, {0x05, 0x05, 0x05}), "ok"},
      {"trailing byte", trailing, "trailing bytes after outer X.509 Certificate SEQUENCE"},
      {"NULL parameter", certificate(spki(null_param)),
       "subjectPublicKeyInfo algorithm is not parameterless Ed25519 OID 1.3.101.112"},
      {"bit string with unused bits", certificate(spki(kEd25519Alg, tlv(0x03, unused_one))),
       "invalid Ed25519 subjectPublicKey BIT STRING (len=33, unused_bits=1)"},
      {"empty bit string", certificate(spki(kEd25519Alg, tlv(0x03, {}))),
       "invalid Ed25519 subjectPublicKey BIT STRING (len=0, unused_bits=none)"},
      {"short key", certificate(spki(kEd25519Alg, tlv(0x03, Bytes(32, 0)))),
       "invalid Ed25519 subjectPublicKey BIT STRING (len=32, unused_bits=0)"},
      // The trailing-bytes check comes before the bit-string check.
      {"trailing inside key info", certificate(spki(kEd25519Alg, tlv(0x03, {}), {0x05, 0x00})),
       "trailing bytes inside subjectPublicKeyInfo SEQUENCE"},
      {"serial number missing",
       tlv(0x30, tlv(0x30, cat({tlv(0xa0, tlv(0x02, {0x02})), tlv(0x30, {})}))),
       "unexpected ASN.1 DER tag for tbsCertificate.serialNumber: expected 0x02, got 0x30"},
  };
  for (const auto& c : cases) EXPECT_EQ(der_error(c.der), c.error) << c.name;

  auto key = extract_ed25519_pubkey_from_cert_der(good);
  ASSERT_TRUE(key);
  Ed25519Key expected;
  // The byte that key_bits uses by default; the leading unused-bits byte must not show up in the
  // key.
  expected.fill(0x42);
  EXPECT_EQ(*key, expected);
  EXPECT_FALSE(extract_ed25519_pubkey_from_cert(trailing));
}

TEST(StrictDer, OtherKeyTypesAreRefused) {
  // A complete certificate from GnuTLS with its real names and dates, so the walk must pass the
  // actual fields before it can object to the algorithm.
  auto ecdsa = raw_cert(GNUTLS_PK_ECDSA);
  EXPECT_EQ(der_error(ecdsa->der),
            "subjectPublicKeyInfo algorithm is not parameterless Ed25519 OID 1.3.101.112");
}

// --- prefix pin -------------------------------------------------------------------------------

TEST(TofuPinStore, PrefixRules) {
  const auto identity = identity_from(3);
  const auto& key = identity.public_key_bytes();
  const std::string fp = identity.fingerprint();
  // The last two acceptance checks below depend on this length: the whole fingerprint is still a
  // valid prefix of itself, and one digit more can never match.
  ASSERT_EQ(fp.size(), 24u);
  std::string upper = fp.substr(0, 8);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(TofuPinStore::verify_expected_prefix(" \t" + upper + " \n", key));
  EXPECT_TRUE(TofuPinStore::verify_expected_prefix("", key));
  EXPECT_TRUE(TofuPinStore::verify_expected_prefix("   ", key));
  // No-break space and line separator are outside ASCII, so trimming has to know Unicode white
  // space and its multi-byte encoding.
  EXPECT_TRUE(TofuPinStore::verify_expected_prefix("\u00a0" + upper + "\u2028", key));
  EXPECT_TRUE(TofuPinStore::verify_expected_prefix(fp, key));
  EXPECT_FALSE(TofuPinStore::verify_expected_prefix(fp + "0", key));

  std::string wrong = fp.substr(0, 6);
  // Swapping the first digit for a different one guarantees a mismatch whatever the fingerprint
  // is: 'a' becomes 'b', anything else becomes 'a'.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // The input is padded and upper-cased while the expected error holds the plain lower-case form,
  // which proves that the error reports the normalised prefix and not the caller's text.
  std::string raw = "  " + wrong;
  for (char& c : raw) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = TofuPinStore::verify_expected_prefix(raw, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::tofu_mismatch(wrong, fp));
  EXPECT_EQ(r.error().message(), "TOFU fingerprint mismatch: expected " + wrong + ", got " + fp);
}

// --- handshakes over a socket pair ---------------------------------------------------------

struct Side {
  // Borrowed: whoever created the session frees it after run_pair returns.
  gnutls_session_t session = nullptr;
  // 1 means not reached. It differs from 0 for success, from the negative GnuTLS errors and, for
  // read_rc, from the 2 bytes of a good greeting.
  int handshake_rc = 1;
  int read_rc = 1;  // client: result of reading the server's greeting
};

// Runs client and server on the two ends of a socket pair, one thread each. The server greets
// with "ok" after its handshake; the client reads it (which also takes in session tickets).
void run_pair(Side& client, Side& server) {
  // A side that fails its handshake shuts the pair down while the other may still write; GnuTLS
  // writes to a plain descriptor without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  gnutls_transport_set_int(client.session, fds[0]);
  gnutls_transport_set_int(server.session, fds[1]);
  // Ten seconds, in milliseconds, so that a peer that stops answering fails the test instead of
  // hanging it.
  gnutls_handshake_set_timeout(client.session, 10000);
  gnutls_handshake_set_timeout(server.session, 10000);

  auto handshake = [](Side& side, int fd) {
    int rc;
    // Codes that are not fatal, such as an interrupted call, ask for the handshake to be called
    // again.
    do {
      rc = gnutls_handshake(side.session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    side.handshake_rc = rc;
    if (rc < 0) {
      // The alert goes out before the shutdown so that the peer has a chance to see the reason.
      // The shutdown then wakes a peer blocked on reading, which would otherwise wait for its
      // timeout.
      gnutls_alert_send_appropriate(side.session, rc);
      shutdown(fd, SHUT_RDWR);
    }
    return rc == 0;
  };
  std::thread server_thread([&] {
    if (!handshake(server, fds[1])) return;
    gnutls_record_send(server.session, "ok", 2);
    // Sends the closing alert without waiting for the client's, so the thread can end even if the
    // client never answers.
    gnutls_bye(server.session, GNUTLS_SHUT_WR);
    shutdown(fds[1], SHUT_WR);
  });
  if (handshake(client, fds[0])) {
    char buf[16];
    int rc;
    // Session tickets arrive after a TLS 1.3 handshake; taking one in makes the receive call
    // return GNUTLS_E_AGAIN with no data, so the read is repeated until the greeting or a real
    // error comes.
    do {
      rc = static_cast<int>(gnutls_record_recv(client.session, buf, sizeof buf));
    } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
    client.read_rc = rc;
    shutdown(fds[0], SHUT_RDWR);
  }
  // Join before closing: the thread still uses its descriptor and writes to the server's Side.
  server_thread.join();
  close(fds[0]);
  close(fds[1]);
}

// Tests unpack this as [client, server], so the member order matters.
struct Pair {
  TlsSession client;
  TlsSession server;
};

Pair sessions(const TlsConfigPtr& client_config, const TlsConfigPtr& server_config) {
  auto c = TlsSession::create(client_config, TlsCarrier::stream);
  auto s = TlsSession::create(server_config, TlsCarrier::stream);
  EXPECT_TRUE(c && s);
  return Pair{std::move(*c), std::move(*s)};
}

// GoogleTest builds a new fixture for each test, so tickets and replay records do not carry over
// from one test to another.
class TlsHandshake : public ::testing::Test {
 protected:
  IdentityKeypair client_id = identity_from(1);
  IdentityKeypair server_id = identity_from(2);
  // Initialised from server_id and therefore declared after it. Server sessions of one test must
  // share this config: a ticket issued under it can only be redeemed under the same ticket key.
  TlsConfigPtr server_config = *build_server_tls_config(server_id, kAlpn);

  TlsConfigPtr client_config(std::optional<std::string> pin, const Bytes& alpn = kAlpn) {
    auto config = build_client_tls_config(client_id, std::move(pin), alpn);
    EXPECT_TRUE(config) << config.error().message();
    return *config;
  }
};

TEST_F(TlsHandshake, PinnedPrefixAcceptedBothSidesLearnKeys) {
  // Ten of the 24 digits, upper-cased here and padded below, so the pin given to the config
  // builder has to be normalised before it matches.
  std::string pin = server_id.fingerprint().substr(0, 10);
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto [client, server] = sessions(client_config(" " + pin + " "), server_config);
  Side c{client.native()}, s{server.native()};
  run_pair(c, s);
  ASSERT_EQ(c.handshake_rc, 0) << gnutls_strerror(c.handshake_rc);
  ASSERT_EQ(s.handshake_rc, 0) << gnutls_strerror(s.handshake_rc);
  EXPECT_EQ(c.read_rc, 2);

  EXPECT_EQ(gnutls_protocol_get_version(client.native()), GNUTLS_TLS1_3);
  EXPECT_EQ(client.selected_alpn(), kAlpn);
  EXPECT_EQ(server.selected_alpn(), kAlpn);
  auto server_key = client.verify_after_handshake();
  ASSERT_TRUE(server_key) << server_key.error().message();
  EXPECT_EQ(*server_key, server_id.public_key_bytes());
  auto client_key = server.verify_after_handshake();
  ASSERT_TRUE(client_key) << client_key.error().message();
  EXPECT_EQ(*client_key, client_id.public_key_bytes());
  // A peer that passed both the callback and the later check must leave no error behind.
  EXPECT_FALSE(client.peer_check_error());
}

TEST_F(TlsHandshake, WrongPinRefusedWithTheMismatchText) {
  const std::string fp = server_id.fingerprint();
  // Only the first of the six digits is changed, to 'f' or, if it already is 'f', to '0'; the
  // other five still match.
  const std::string wrong = std::string(1, fp[0] == 'f' ? '0' : 'f') + fp.substr(1, 5);
  auto [client, server] = sessions(client_config(wrong), server_config);
  Side c{client.native()}, s{server.native()};
  run_pair(c, s);
  EXPECT_EQ(c.handshake_rc, GNUTLS_E_CERTIFICATE_ERROR);
  // Only the sign is checked, because the server may fail on the client's alert or on the
  // connection being shut down.
  EXPECT_LT(s.handshake_rc, 0);
  ASSERT_TRUE(client.peer_check_error());
  EXPECT_EQ(client.peer_check_error()->message(),
            "TOFU fingerprint mismatch: expected " + wrong + ", got " + fp);
}

TEST_F(TlsHandshake, NoPinAcceptsAnyEd25519ServerWhateverItsNamesAndDates) {
  // Its name is "stranger", it has no alternative names and its validity ended in 2001, so
  // accepting it shows that the key alone counts.
  auto stranger = raw_cert(GNUTLS_PK_EDDSA_ED25519);
  auto client = *TlsSession::create(client_config(std::nullopt), TlsCarrier::stream);
  gnutls_session_t server;
  gnutls_init(&server, GNUTLS_SERVER);
  gnutls_priority_set_direct(server, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(server, GNUTLS_CRD_CERTIFICATE, stranger->creds);
  gnutls_datum_t alpn{const_cast<unsigned char*>(kAlpn.data()), 4};
  gnutls_alpn_set_protocols(server, &alpn, 1, 0);

  Side c{client.native()}, s{server};
  run_pair(c, s);
  EXPECT_EQ(c.handshake_rc, 0) << gnutls_strerror(c.handshake_rc);
  EXPECT_EQ(s.handshake_rc, 0) << gnutls_strerror(s.handshake_rc);
  auto key = client.verify_after_handshake();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, extract_ed25519_pubkey_from_cert(stranger->der));
  // The session refers to the credentials without copying them, so it has to go before stranger is
  // destroyed at the end of the scope.
  gnutls_deinit(server);
}

// Client authentication is optional: a client without any certificate gets in.
TEST_F(TlsHandshake, ServerAcceptsClientWithoutCertificate) {
  auto server = *TlsSession::create(server_config, TlsCarrier::stream);
  gnutls_certificate_credentials_t empty;
  // Credentials without a certificate make the client answer the server's request with an empty
  // certificate list.
  gnutls_certificate_allocate_credentials(&empty);
  gnutls_session_t client;
  gnutls_init(&client, GNUTLS_CLIENT);
  gnutls_priority_set_direct(client, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, empty);
  gnutls_datum_t alpn{const_cast<unsigned char*>(kAlpn.data()), 4};
  gnutls_alpn_set_protocols(client, &alpn, 1, 0);

  Side c{client}, s{server.native()};
  run_pair(c, s);
  EXPECT_EQ(c.handshake_rc, 0) << gnutls_strerror(c.handshake_rc);
  EXPECT_EQ(s.handshake_rc, 0) << gnutls_strerror(s.handshake_rc);
  EXPECT_EQ(c.read_rc, 2);
  auto peer = server.verify_after_handshake();
  ASSERT_TRUE(peer);
  // Two layers: the check itself succeeded, and the key inside is absent because the client showed
  // none.
  EXPECT_FALSE(*peer);
  gnutls_deinit(client);
  gnutls_certificate_free_credentials(empty);
}

TEST_F(TlsHandshake, ServerRefusesNonEd25519ClientCertificate) {
  auto ecdsa = raw_cert(GNUTLS_PK_ECDSA);
  auto server = *TlsSession::create(server_config, TlsCarrier::stream);
  gnutls_session_t client;
  gnutls_init(&client, GNUTLS_CLIENT);
  gnutls_priority_set_direct(client, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, ecdsa->creds);
  gnutls_datum_t alpn{const_cast<unsigned char*>(kAlpn.data()), 4};
  gnutls_alpn_set_protocols(client, &alpn, 1, 0);

  Side c{client}, s{server.native()};
  run_pair(c, s);
  // The server's own refusal gives an exact code here, unlike the client's result further down.
  EXPECT_EQ(s.handshake_rc, GNUTLS_E_CERTIFICATE_ERROR);
  ASSERT_TRUE(server.peer_check_error());
  EXPECT_EQ(server.peer_check_error()->message(),
            "TLS configuration error: subjectPublicKeyInfo algorithm is not parameterless "
            "Ed25519 OID 1.3.101.112");
  // TLS 1.3: the client may finish its handshake first, then its first read fails.
  EXPECT_TRUE(c.handshake_rc < 0 || c.read_rc < 0);
  gnutls_deinit(client);
}

TEST_F(TlsHandshake, AlpnMismatchFails) {
  // The client offers only "x" and the server only "tw/1". The server does the choosing, so it is
  // the side that reports the missing overlap.
  auto [client, server] = sessions(client_config(std::nullopt, Bytes{'x'}), server_config);
  Side c{client.native()}, s{server.native()};
  run_pair(c, s);
  EXPECT_EQ(s.handshake_rc, GNUTLS_E_NO_APPLICATION_PROTOCOL);
  EXPECT_LT(c.handshake_rc, 0);
}

// A resumed session skips the verify callback; verify_after_handshake must catch what it missed.
TEST_F(TlsHandshake, ResumptionIsRecheckedAfterTheHandshake) {
  // Copied out of the first connection, so that it outlives the sessions of the inner scope.
  Bytes ticket;
  {
    auto [client, server] = sessions(client_config(std::nullopt), server_config);
    Side c{client.native()}, s{server.native()};
    run_pair(c, s);
    // More than a check on the greeting: that read is what takes in the ticket, and without it the
    // exported data could not resume the session.
    ASSERT_EQ(c.read_rc, 2);
    gnutls_datum_t data{};
    ASSERT_EQ(gnutls_session_get_data2(client.native(), &data), 0);
    ticket.assign(data.data, data.data + data.size);
    gnutls_free(data.data);
  }
  // The first connection had no pin, this one has a pin that the server's key must not match. The
  // resumed handshake still succeeds, so the mismatch can only come from the later check.
  auto [client, server] = sessions(client_config("ffffffff"), server_config);
  gnutls_datum_t data{ticket.data(), static_cast<unsigned>(ticket.size())};
  // Has to be set before the handshake, as the ticket travels in the first client message.
  ASSERT_EQ(gnutls_session_set_data(client.native(), data.data, data.size), 0);
  Side c{client.native()}, s{server.native()};
  run_pair(c, s);
  ASSERT_EQ(c.handshake_rc, 0) << gnutls_strerror(c.handshake_rc);
  ASSERT_TRUE(client.is_resumed());
  auto key = client.verify_after_handshake();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), CryptoError::Kind::TofuMismatch);
  // The later check must also record its refusal in the session, just as the handshake callback
  // does.
  EXPECT_EQ(client.peer_check_error(), key.error());
  // The server still knows the client's key from the ticket.
  auto client_key = server.verify_after_handshake();
  ASSERT_TRUE(client_key && *client_key);
  EXPECT_EQ(**client_key, client_id.public_key_bytes());
}

// In-memory transport for stepping a handshake by hand.
struct Memory {
  gnutls_session_t session = nullptr;
  // Bytes for the session to read, consumed from pos onwards; out collects what it writes and is
  // never emptied here.
  Bytes in;
  std::size_t pos = 0;
  Bytes out;

  void attach(gnutls_session_t s) {
    session = s;
    // GnuTLS keeps this address, so the object must stay where it is while the session does any
    // I/O.
    gnutls_transport_set_ptr(s, this);
    gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t p, const void* d, size_t n) {
      auto* m = static_cast<Memory*>(p);
      m->out.insert(m->out.end(), static_cast<const std::uint8_t*>(d),
                    static_cast<const std::uint8_t*>(d) + n);
      return static_cast<ssize_t>(n);
    });
    gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void* d, size_t n) {
      auto* m = static_cast<Memory*>(p);
      if (m->pos == m->in.size()) {
        // Reports "no data yet", which makes the handshake return GNUTLS_E_AGAIN. Returning 0
        // instead would mean the end of the stream.
        gnutls_transport_set_errno(m->session, EAGAIN);
        return ssize_t{-1};
      }
      n = std::min(n, m->in.size() - m->pos);
      std::memcpy(d, m->in.data() + m->pos, n);
      m->pos += n;
      return static_cast<ssize_t>(n);
    });
    // Answers at once and never waits. With a custom transport this must be supplied, because the
    // default would wait on a socket descriptor and the pointer here is not one.
    gnutls_transport_set_pull_timeout_function(s, [](gnutls_transport_ptr_t p, unsigned) {
      auto* m = static_cast<Memory*>(p);
      if (m->pos < m->in.size()) return 1;
      gnutls_transport_set_errno(m->session, EAGAIN);
      return -1;
    });
  }
};

// 0-RTT is on, and a replayed first flight (same ClientHello, same early data) gets its early
// data refused by the second server session.
TEST_F(TlsHandshake, EarlyDataAcceptedOnceReplayRefused) {
  Bytes ticket;
  {
    auto [client, server] = sessions(client_config(std::nullopt), server_config);
    Side c{client.native()}, s{server.native()};
    run_pair(c, s);
    ASSERT_EQ(c.read_rc, 2);
    gnutls_datum_t data{};
    ASSERT_EQ(gnutls_session_get_data2(client.native(), &data), 0);
    ticket.assign(data.data, data.data + data.size);
    gnutls_free(data.data);
  }
  auto client = *TlsSession::create(client_config(std::nullopt), TlsCarrier::stream);
  ASSERT_EQ(gnutls_session_set_data(client.native(), ticket.data(), ticket.size()), 0);
  Memory client_io;
  client_io.attach(client.native());
  // Queued before the handshake starts, since early data is sent along with the first client
  // message.
  ASSERT_GE(gnutls_record_send_early_data(client.native(), "early", 5), 0);
  // With no server attached the client stops when it wants a reply; by then out holds the first
  // flight with the early data in it.
  ASSERT_EQ(gnutls_handshake(client.native()), GNUTLS_E_AGAIN);
  const Bytes first_flight = client_io.out;

  // Each call makes a new server session from the shared config, so the config's replay record is
  // the only thing that links the two runs.
  auto serve = [&](Bytes flight) {
    auto server = *TlsSession::create(server_config, TlsCarrier::stream);
    Memory io;
    io.attach(server.native());
    io.in = std::move(flight);
    // The server answers the flight and then waits for the client's final messages, which are not
    // in it, so stopping here is the expected result.
    EXPECT_EQ(gnutls_handshake(server.native()), GNUTLS_E_AGAIN);
    std::string early;
    // The flag is set only if the server accepted the early data; otherwise the result stays
    // empty.
    if (gnutls_session_get_flags(server.native()) & GNUTLS_SFLAGS_EARLY_DATA) {
      char buf[16];
      const auto n = gnutls_record_recv_early_data(server.native(), buf, sizeof buf);
      if (n > 0) early.assign(buf, static_cast<std::size_t>(n));
    }
    return early;
  };
  // The order matters: the first run enters the ClientHello in the replay record, and the
  // identical bytes are refused on the second.
  EXPECT_EQ(serve(first_flight), "early");
  EXPECT_EQ(serve(first_flight), "");
}

// --- QUIC carrier contract ------------------------------------------------------------------

ngtcp2_conn* fake_get_conn(ngtcp2_crypto_conn_ref*) { return nullptr; }

TEST(TlsSessionQuic, SessionPointerIsTheConnRefAndSurvivesMoves) {
  auto identity = identity_from(5);
  auto config = build_server_tls_config(identity, kAlpn);
  ASSERT_TRUE(config);
  auto created = TlsSession::create(*config, TlsCarrier::quic);
  ASSERT_TRUE(created);
  // Only its address is used, to recognise the user data after the move.
  int marker = 0;
  created->set_quic_conn_ref(&fake_get_conn, &marker);
  // GnuTLS holds a raw pointer to the conn_ref, so moving the session object must not change that
  // address; ngtcp2 would otherwise follow a stale pointer.
  TlsSession moved = std::move(*created);
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(moved.native()));
  ASSERT_EQ(ref, moved.quic_conn_ref());
  EXPECT_EQ(ref->get_conn, &fake_get_conn);
  EXPECT_EQ(ref->user_data, &marker);
  // QUIC requires this exact value in tickets that permit 0-RTT; the actual amount of early data
  // is limited by QUIC's own flow control.
  EXPECT_EQ(gnutls_record_get_max_early_data_size(moved.native()), 0xffffffffu);
}

}  // namespace
}  // namespace tarnwick::crypto::tls
