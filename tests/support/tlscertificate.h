#ifndef ZEL_TLSCERTIFICATE_H
#define ZEL_TLSCERTIFICATE_H

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A throw-away self-signed certificate (for 127.0.0.1 unless told otherwise),
// made by openssl when the test runs.
struct TlsCertificate
{
    QSslCertificate certificate;
    QSslKey key;
    QString certificatePath;
    QString keyPath;

    bool isNull() const { return certificate.isNull() || key.isNull(); }
    // Adds the certificate to the CAs of the process-wide default TLS
    // configuration; the caller restores that configuration afterwards.
    void trustByDefault() const;
    // Files are written into dir, which must outlive their use. The names
    // are the certificate's subjectAltName entries.
    static TlsCertificate generate(const QString& dir,
        const QString& names = QStringLiteral("IP:127.0.0.1,DNS:localhost"));
};

#endif // ZEL_TLSCERTIFICATE_H
