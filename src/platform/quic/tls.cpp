/*
 * Turns an endpoint's secret key into TLS credentials, and a peer's certificate back into an
 * endpoint id. TlsCredentials::make allocates the credentials, has make_self_signed build a
 * certificate around the key, and installs both. peer_endpoint_id takes the one certificate out of
 * a session, checks its key type and extracts the raw public key. GnuTLS failures come back as
 * failed results with the library's text.
 */
#include "platform/quic/tls.h"

#include <gnutls/x509.h>
#include <sodium.h>

#include <ctime>
#include <string>

namespace tarv::quic::detail {
namespace {

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Frees the handle on every return path, also after a later GnuTLS call failed; a handle never
// initialised stays null and is skipped.
struct X509Key {
  gnutls_x509_privkey_t key = nullptr;
  ~X509Key() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

struct X509Cert {
  gnutls_x509_crt_t crt = nullptr;
  ~X509Cert() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

Status make_self_signed(const SecretKey& secret, X509Key& key, X509Cert& cert) {
  auto pub = secret.public_key().bytes();
  auto seed = secret.bytes();
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};
  int rv = gnutls_x509_privkey_init(&key.key);
  // For Ed25519 the raw import takes the public key as x, no y, and the seed as k.
  if (rv == 0) rv = gnutls_x509_privkey_import_ecc_raw(key.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // Wiped before rv is looked at, so that a failed import clears the seed as well.
  sodium_memzero(seed.data(), seed.size());
  if (rv < 0) return fail("cannot load the endpoint key into TLS: " + gnutls_text(rv));

  rv = gnutls_x509_crt_init(&cert.crt);
  if (rv < 0) return fail("cannot make a certificate: " + gnutls_text(rv));
  std::uint8_t serial[8];
  randombytes_buf(serial, sizeof serial);
  // A DER integer is signed: clearing the top bit keeps the serial from being negative, so a first
  // byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  const std::string name = secret.public_key().to_string();
  const auto now = std::time(nullptr);
  // The chain stops at the first failure, with its code in rv. Signing comes last because the
  // signature covers the fields set before it.
  if ((rv = gnutls_x509_crt_set_version(cert.crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(cert.crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(cert.crt, now - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(cert.crt, static_cast<time_t>(-1))) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                          static_cast<unsigned>(name.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_key(cert.crt, key.key)) < 0 ||
      (rv = gnutls_x509_crt_sign2(cert.crt, cert.crt, key.key, GNUTLS_DIG_SHA512, 0)) < 0)
    return fail("cannot make the self-signed certificate: " + gnutls_text(rv));
  return {};
}

}  // namespace

Result<std::unique_ptr<TlsCredentials>> TlsCredentials::make(const SecretKey& secret, bool present_certificate) {
  std::unique_ptr<TlsCredentials> creds(new TlsCredentials());
  int rv = gnutls_certificate_allocate_credentials(&creds->cred_);
  if (rv < 0) return fail("cannot allocate TLS credentials: " + gnutls_text(rv));
  if (!present_certificate) return creds;
  X509Key key;
  X509Cert cert;
  if (auto made = make_self_signed(secret, key, cert); !made) return std::unexpected(made.error());
  // GnuTLS keeps its own copies, so key and cert may be freed when this function returns.
  rv = gnutls_certificate_set_x509_key(creds->cred_, &cert.crt, 1, key.key);
  if (rv < 0) return fail("cannot install the certificate: " + gnutls_text(rv));
  return creds;
}

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<EndpointId> peer_endpoint_id(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return fail("the peer presented no certificate");
  if (count != 1) return fail("the peer presented a chain of " + std::to_string(count) + " certificates, not one");
  X509Cert cert;
  int rv = gnutls_x509_crt_init(&cert.crt);
  if (rv == 0) rv = gnutls_x509_crt_import(cert.crt, &certs[0], GNUTLS_X509_FMT_DER);
  if (rv < 0) return fail("the peer's certificate does not parse: " + gnutls_text(rv));
  if (gnutls_x509_crt_get_pk_algorithm(cert.crt, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return fail("the peer's certificate does not carry an Ed25519 key");
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{nullptr, 0};
  rv = gnutls_x509_crt_get_pk_ecc_raw(cert.crt, &curve, &x, nullptr);
  if (rv < 0) return fail("cannot read the key of the peer's certificate: " + gnutls_text(rv));
  auto id = EndpointId::from_bytes({x.data, x.size});
  // GnuTLS allocated x for the caller; freeing it before the curve check keeps both returns from
  // leaking it.
  gnutls_free(x.data);
  if (curve != GNUTLS_ECC_CURVE_ED25519) return fail("the peer's certificate does not carry an Ed25519 key");
  return id;
}

}  // namespace tarv::quic::detail
