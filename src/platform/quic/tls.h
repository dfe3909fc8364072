// The TLS 1.3 side of an endpoint (GnuTLS): a self-signed certificate that carries the
// endpoint's Ed25519 public key, and reading a peer's endpoint id back out of the
// certificate it presented. TLS itself proves the peer holds the matching secret key
// (CertificateVerify); the certificate's names, dates and issuer mean nothing here.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>

#include "platform/quic/identity.h"
#include "platform/util/result.h"

namespace tarv::quic::detail {

// TLS 1.3 only, Ed25519 signatures only.
inline constexpr const char* kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

class TlsCredentials {
 public:
  // With `present_certificate` false the credentials carry no certificate, so a peer that
  // asks for one gets none (only to show that peers refuse such a dialler).
  static Result<std::unique_ptr<TlsCredentials>> make(const SecretKey& key, bool present_certificate = true);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The endpoint id in the single Ed25519 certificate the peer presented on `session`.
Result<EndpointId> peer_endpoint_id(gnutls_session_t session);

}  // namespace tarv::quic::detail
