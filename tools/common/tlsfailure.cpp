#include "tlsfailure.h"

#include "replyfailure.h"

#include <QDateTime>
#include <QSslCertificate>
#include <QStringList>

namespace {

QString certifiedNames(const QSslCertificate& certificate)
{
    QStringList names = certificate.subjectAlternativeNames().values(QSsl::DnsEntry);
    names += certificate.subjectAlternativeNames().values(QSsl::IpAddressEntry);
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.join(QStringLiteral(", "));
}

bool isUntrusted(QSslError::SslError error)
{
    switch (error) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
        return true;
    default:
        return false;
    }
}

} // namespace

QString tlsFailureText(const QList<QSslError>& errors, const QString& peerHost,
    const QString& transportText, const TlsHints& hints)
{
    QString check;
    QString hint;
    // A wrong name or date says more than an unknown authority: it wins.
    for (const QSslError& error : errors) {
        if (error.error() == QSslError::HostNameMismatch) {
            check = QStringLiteral("its certificate is for %1, not for %2")
                        .arg(certifiedNames(error.certificate()), peerHost);
            hint = QStringLiteral("give %1 the name the certificate holds").arg(hints.address);
            break;
        }
        if (error.error() == QSslError::CertificateExpired) {
            check = QStringLiteral("its certificate expired on %1")
                        .arg(error.certificate().expiryDate().toUTC().toString(Qt::ISODate));
            hint = QStringLiteral("the service must renew it; check this machine's clock too");
            break;
        }
        if (error.error() == QSslError::CertificateNotYetValid) {
            check = QStringLiteral("its certificate is valid only from %1")
                        .arg(error.certificate().effectiveDate().toUTC().toString(Qt::ISODate));
            hint = QStringLiteral("check this machine's clock");
            break;
        }
        if (isUntrusted(error.error()) && check.isEmpty()) {
            check = QStringLiteral("its certificate is not signed by an authority %1 trusts")
                        .arg(hints.host);
            hint = hints.caFile.isEmpty()
                ? QStringLiteral("if it uses a certificate of its own authority, %1")
                      .arg(hints.giveCaFile)
                : QStringLiteral("%1 holds no certificate of the authority that signed it")
                      .arg(hints.caFile);
        } else if (check.isEmpty()) {
            check = error.errorString();
        }
    }
    if (check.isEmpty())
        check = withoutQueries(transportText);
    return hint.isEmpty() ? check : check + QStringLiteral("; ") + hint;
}
