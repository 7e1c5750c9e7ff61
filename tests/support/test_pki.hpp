/*
 * Generates two ECDSA keys, signs a root certificate with its own key and a server certificate
 * with the root's, and returns the results as PEM strings in one struct. GnuTLS status codes go
 * through one check that turns an error into std::runtime_error. Each call makes fresh keys, so a
 * server certificate from one call does not verify against the root of another.
 */
#pragma once
// A root CA made at test time and a server certificate for "localhost" and 127.0.0.1 that it
// signed (ECDSA P-256, valid for a day), as PEM texts.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>
#include <string>

namespace tarnwick::test_support {

// The root's private key is left out, so a holder can verify against the root but sign nothing
// more with it.
struct TestPki {
  std::string root_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

namespace pki_detail {
// GnuTLS reports errors as negative codes, so zero and positive results pass.
inline void ok(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}
inline std::string export_pem(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  // GnuTLS allocates this buffer, so the text is copied out by its size before gnutls_free
  // releases it.
  ok(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export cert");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}
}  // namespace pki_detail

inline TestPki make_test_pki() {
  using pki_detail::ok;
  const time_t now = time(nullptr);
  gnutls_x509_privkey_t ca_key = nullptr, key = nullptr;
  gnutls_x509_crt_t ca = nullptr, crt = nullptr;
  ok(gnutls_x509_privkey_init(&ca_key), "key");
  ok(gnutls_x509_privkey_init(&key), "key");
  ok(gnutls_x509_privkey_generate(ca_key, GNUTLS_PK_ECDSA,
                                  GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
     "generate");
  ok(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                  GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
     "generate");
  // Both certificates carry the root's name as issuer, and serials must be unique per issuer.
  const unsigned char serial1[] = {1}, serial2[] = {2};
  const char* err = nullptr;
  ok(gnutls_x509_crt_init(&ca), "crt");
  ok(gnutls_x509_crt_set_version(ca, 3), "version");
  ok(gnutls_x509_crt_set_serial(ca, serial1, 1), "serial");
  // Starting an hour back tolerates a verifier whose clock lags a little; the window spans 3600 +
  // 86400 seconds, 25 hours.
  ok(gnutls_x509_crt_set_activation_time(ca, now - 3600), "activation");
  ok(gnutls_x509_crt_set_expiration_time(ca, now + 86400), "expiration");
  ok(gnutls_x509_crt_set_dn(ca, "CN=Tarnwick Test Root", &err), "dn");
  ok(gnutls_x509_crt_set_key(ca, ca_key), "set key");
  ok(gnutls_x509_crt_set_ca_status(ca, 1), "ca");
  ok(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "usage");
  // Signing comes last because the signature covers the fields set above.
  ok(gnutls_x509_crt_sign2(ca, ca, ca_key, GNUTLS_DIG_SHA256, 0), "sign");

  ok(gnutls_x509_crt_init(&crt), "crt");
  ok(gnutls_x509_crt_set_version(crt, 3), "version");
  ok(gnutls_x509_crt_set_serial(crt, serial2, 1), "serial");
  ok(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  ok(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
  ok(gnutls_x509_crt_set_dn(crt, "CN=localhost", &err), "dn");
  ok(gnutls_x509_crt_set_key(crt, key), "set key");
  ok(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                          GNUTLS_FSAN_APPEND),
     "san");
  const unsigned char loopback[] = {127, 0, 0, 1};
  // An address is matched as raw bytes in network order, not as text; appending keeps the DNS name
  // set before.
  ok(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, 4,
                                          GNUTLS_FSAN_APPEND),
     "san ip");
  ok(gnutls_x509_crt_set_ca_status(crt, 0), "ca");
  ok(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  ok(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  ok(gnutls_x509_crt_sign2(crt, ca, ca_key, GNUTLS_DIG_SHA256, 0), "sign");

  TestPki pki;
  pki.root_pem = pki_detail::export_pem(ca);
  pki.server_cert_pem = pki_detail::export_pem(crt);
  gnutls_datum_t out{};
  ok(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "export key");
  pki.server_key_pem.assign(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(ca);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(ca_key);
  gnutls_x509_privkey_deinit(key);
  return pki;
}

}  // namespace tarnwick::test_support
