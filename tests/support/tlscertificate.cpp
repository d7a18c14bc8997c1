#include "tlscertificate.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TlsCertificate TlsCertificate::generate(const QString& dir)
{
    TlsCertificate tls;
    tls.certificatePath = dir + QStringLiteral("/cert.pem");
    tls.keyPath = dir + QStringLiteral("/key.pem");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
            QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
            QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"),
            QStringLiteral("-keyout"), tls.keyPath, QStringLiteral("-out"), tls.certificatePath });
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return tls;
    tls.certificate = QSslCertificate(readAll(tls.certificatePath), QSsl::Pem);
    tls.key = QSslKey(readAll(tls.keyPath), QSsl::Rsa, QSsl::Pem);
    return tls;
}

void TlsCertificate::trustByDefault() const
{
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates(trusting.caCertificates() << certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
}
