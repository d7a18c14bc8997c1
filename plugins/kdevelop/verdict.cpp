#include "verdict.h"

#include "replyfailure.h"
#include "serviceanswer.h"
#include "servicetext.h"
#include "settings.h"
#include "tlsfailure.h"

#include <KLocalizedString>
#include <QUrl>

namespace {

Verdict tlsVerdict(const ServiceAnswer& answer, const Purpose& purpose, const ServiceSettings& settings)
{
    TlsHints hints;
    hints.host = i18n("Remote Build");
    hints.address = purpose.peer == QLatin1String("portal") && !settings.portalUrl.isEmpty()
        ? i18n("the portal URL (Remote Build settings)")
        : i18n("the service URL (Remote Build settings)");
    hints.caFile = settings.caFile.isEmpty() ? QString() : i18n("the CA file %1", settings.caFile);
    hints.giveCaFile
        = i18n("name that authority's certificate as CA file in the Remote Build settings");
    const QUrl url(answer.url);
    return { Failure::Tls, QStringLiteral("TLS with the %1 at %2 failed while %3: %4")
                               .arg(purpose.peer, url.port() > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host(),
                                   purpose.action, tlsFailureText(answer.sslErrors, url.host(), answer.transportText, hints)) };
}

Verdict transportVerdict(const ServiceAnswer& answer, const Purpose& purpose, const ServiceSettings& settings)
{
    const QString reason = withoutQueries(answer.transportText);
    const int transferTimeoutSec = settings.transferTimeoutSec;
    if (answer.transportError == QNetworkReply::SslHandshakeFailedError)
        return tlsVerdict(answer, purpose, settings);
    // Qt names a 407 a proxy's refusal even when no proxy was asked: then the
    // peer itself speaks as a proxy, most likely because its address is a proxy's.
    if (answer.transportError == QNetworkReply::ProxyAuthenticationRequiredError
        && !sentThroughProxy(QUrl(answer.url)))
        return { Failure::Protocol,
            i18n("the %1 asked for proxy credentials (HTTP 407) while %2, though Remote Build reaches it "
                 "without a proxy; check its address in the Remote Build settings",
                purpose.peer, purpose.action) };
    if (answer.transportError == QNetworkReply::ProxyAuthenticationRequiredError)
        return { Failure::Unreachable, QStringLiteral("the proxy wants credentials while %1: set the proxy "
                                                      "user and password in the Remote Build settings")
                                           .arg(purpose.action) };
    if (isProxyError(answer.transportError))
        return { Failure::Unreachable, QStringLiteral("the proxy failed while %1: %2; check the proxy in the "
                                                      "Remote Build settings")
                                           .arg(purpose.action, reason) };
    if (answer.transportError == QNetworkReply::OperationCanceledError)
        return { Failure::Unreachable, QStringLiteral("no progress for %1 s while %2 with the %3; a slow "
                                                      "network may need a longer transfer time-out")
                                           .arg(transferTimeoutSec)
                                           .arg(purpose.action, purpose.peer) };
    return { Failure::Unreachable, QStringLiteral("the %1 is unreachable while %2: %3; check its address in "
                                                  "the Remote Build settings and the network")
                                       .arg(purpose.peer, purpose.action, reason) };
}

Verdict httpVerdict(const ServiceAnswer& answer, const Purpose& purpose)
{
    const QString said = shortenedServiceText(answer.text());
    const QString status = said.isEmpty() ? QStringLiteral("HTTP %1").arg(answer.httpStatus)
                                          : QStringLiteral("HTTP %1: %2").arg(answer.httpStatus).arg(said);
    if (answer.httpStatus == 401)
        return { Failure::SignIn, QStringLiteral("the %1 no longer accepts the session while %2 (%3)")
                                      .arg(purpose.peer, purpose.action, status) };
    if (answer.httpStatus == 413)
        return { Failure::BuildFailed,
            QStringLiteral("the %1 refused the upload as too large (%2); leave "
                           "generated files out with the project's excludes")
                .arg(purpose.peer, status) };
    return { Failure::Protocol,
        i18n("the %1 failed %2 (%3)", purpose.peer, purpose.action, status) };
}

} // namespace

Verdict verdictOf(const ServiceAnswer& answer, const Purpose& purpose, const ServiceSettings& settings)
{
    if (failedInTransport(answer.httpStatus, answer.transportError))
        return transportVerdict(answer, purpose, settings);
    if (answer.httpStatus < 200 || answer.httpStatus > 299)
        return httpVerdict(answer, purpose);
    if (purpose.wantsJson && answer.json().isEmpty())
        return { Failure::Protocol,
            i18n("the %1's reply while %2 is no JSON object", purpose.peer, purpose.action) };
    return {};
}
