#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace zelbuildd {

// The certificate chain and key the HTTPS front presents, swapped whole by a reload:
// handshakes from then on present the new pair, connections already open keep theirs.
class TlsCredentials
{
public:
    // Nothing, with the reason in `error`, for PEM text that holds no certificate or key, or
    // a key that is not the certificate's.
    static std::shared_ptr<TlsCredentials> fromPem(
        const QByteArray& certificatePem, const QByteArray& keyPem, QString* error);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    // The pair new handshakes present; the ones it replaces are kept, since a handshake may
    // still be using them.
    static void present(std::shared_ptr<TlsCredentials> credentials);
    // For libmicrohttpd's MHD_OPTION_HTTPS_CERT_CALLBACK (GnuTLS's retrieve function).
    static void* callback();

    struct Gnutls;
    const Gnutls& gnutls() const { return *gnutls_; }

private:
    TlsCredentials() = default;
    std::unique_ptr<Gnutls> gnutls_;
};

} // namespace zelbuildd
