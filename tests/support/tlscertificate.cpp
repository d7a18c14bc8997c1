/*
 * Has the openssl program write a key and a self-signed certificate, loads both back from disk,
 * and can add the certificate to the default CA list of the process. When openssl fails, the
 * returned value has isNull() true, so callers can test for that.
 */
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

TlsCertificate TlsCertificate::generate(const QString& dir, const QString& names)
{
    TlsCertificate tls;
    tls.certificatePath = dir + QStringLiteral("/cert.pem");
    tls.keyPath = dir + QStringLiteral("/key.pem");
    // The first name is the subject's common name too, which Qt also matches.
    const QString commonName = names.section(QLatin1Char(','), 0, 0).section(QLatin1Char(':'), 1);
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
            QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
            QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + names,
            QStringLiteral("-keyout"), tls.keyPath, QStringLiteral("-out"), tls.certificatePath });
    // On failure the two paths are set, but certificate and key stay null.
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
