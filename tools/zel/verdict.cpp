#include "verdict.h"

#include "console.h"
#include "humansize.h"
#include "options.h"
#include "proxyprobe.h"
#include "replyfailure.h"
#include "servicetext.h"
#include "session.h"
#include "tlsfailure.h"

#include <zelresponse.h>

#include <QFileInfo>
#include <QSslCertificate>
#include <QUrl>
#include <QVariantMap>

using namespace ZelNameSpace::Internal;

namespace {

QString hostOf(const Answer& answer)
{
    const QUrl url(answer.url);
    return url.port() > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host();
}

Verdict tlsVerdict(const Answer& answer, const Purpose& purpose, const Options& options, const QString& during)
{
    TlsHints hints;
    hints.host = QStringLiteral("zel");
    hints.address = settingOf(purpose.peer, options);
    if (!options.caFile.isEmpty())
        hints.caFile = QStringLiteral("%1 (%2)").arg(options.caFile, options.sources.value(QStringLiteral("ca-file")));
    hints.giveCaFile = QStringLiteral("pass that with --ca-file FILE");
    return { ExitTls, QStringLiteral("TLS with the %1 at %2 failed%3: %4")
                          .arg(purpose.peer, hostOf(answer), during,
                               tlsFailureText(answer.sslErrors, QUrl(answer.url).host(), answer.transportText, hints)) };
}

Verdict proxyVerdict(const Answer& answer, const Options& options, const QString& during)
{
    const QString proxy = QStringLiteral("%1 (%2)").arg(options.proxy, options.sources.value(QStringLiteral("proxy")));
    if (answer.transportError == QNetworkReply::ProxyAuthenticationRequiredError) {
        if (options.proxyUser.isEmpty())
            return { ExitUnreachable, QStringLiteral("the proxy %1 wants credentials%2: give --proxy-user and "
                                                     "--proxy-password-file")
                                          .arg(proxy, during) };
        return { ExitUnreachable, QStringLiteral("the proxy %1 refused the credentials of %2%3; check "
                                                 "--proxy-user and --proxy-password-file")
                                      .arg(proxy, options.proxyUser, during) };
    }
    Verdict verdict { ExitUnreachable, QStringLiteral("the proxy %1 failed%2: %3; check --proxy")
                                           .arg(proxy, during, withoutQueries(answer.transportText)) };
    if (answer.transportError != QNetworkReply::ProxyConnectionRefusedError
        && answer.transportError != QNetworkReply::ProxyNotFoundError)
        verdict.askProxyFor = answer.url;
    return verdict;
}

// Qt names a 407 a proxy's refusal even when no proxy was asked; then it is
// the peer itself that speaks as a proxy, most likely because the setting
// names a proxy's address.
Verdict serviceWantsProxyCredentials(
    const Answer& answer, const Purpose& purpose, const Options& options, const QString& during)
{
    return { ExitProtocol, QStringLiteral("the %1 at %2 asked for proxy credentials (HTTP 407)%3, though zel "
                                          "reaches it without a proxy; check %4")
                               .arg(purpose.peer, hostOf(answer), during, settingOf(purpose.peer, options)) };
}

Verdict transportVerdict(const Answer& answer, const Purpose& purpose, const Options& options)
{
    const QString reason = withoutQueries(answer.transportText);
    const QString during = QStringLiteral(" while %1").arg(purpose.action);
    if (answer.transportError == QNetworkReply::SslHandshakeFailedError)
        return tlsVerdict(answer, purpose, options, during);
    if (answer.transportError == QNetworkReply::ProxyAuthenticationRequiredError
        && !sentThroughProxy(QUrl(answer.url)))
        return serviceWantsProxyCredentials(answer, purpose, options, during);
    if (isProxyError(answer.transportError))
        return proxyVerdict(answer, options, during);
    // Qt calls some refusals by the proxy (a 401 to a tunnel) a network
    // error of its own; the proxy itself can say whether it was one, when
    // the request went through it.
    Verdict verdict;
    if (answer.transportError != QNetworkReply::OperationCanceledError
        && sentThroughProxy(QUrl(answer.url)))
        verdict.askProxyFor = answer.url;
    if (answer.transportError == QNetworkReply::OperationCanceledError && !answer.tooLarge)
        return { ExitUnreachable, QStringLiteral("no progress for %1 s%2 with the %3; a slow network may "
                                                 "need a larger --timeout")
                                      .arg(options.transferTimeoutSec)
                                      .arg(during, purpose.peer) };
    verdict.status = ExitUnreachable;
    verdict.text = QStringLiteral("the %1 at %2 is unreachable%3: %4; check %5 and the network")
                       .arg(purpose.peer, answer.url.isEmpty() ? QStringLiteral("?") : answer.url, during, reason,
                            settingOf(purpose.peer, options));
    return verdict;
}

Verdict httpVerdict(const Answer& answer, const Purpose& purpose, const Options& options)
{
    const QString said = serviceText(answer);
    const QString status = said.isEmpty() ? QStringLiteral("HTTP %1").arg(answer.httpStatus)
                                          : QStringLiteral("HTTP %1: %2").arg(answer.httpStatus).arg(said);
    if (answer.httpStatus == 401)
        return { ExitSignIn, QStringLiteral("the %1 no longer accepts the session while %2 (%3): it may have "
                                            "restarted, or another service answers at this address; run "
                                            "the command again to sign in anew")
                                 .arg(purpose.peer, purpose.action, status) };
    // A full queue and a used-up quota are refusals of this user's build; a
    // full disk is the service's own failure.
    if (answer.httpStatus == 429)
        return { ExitBuildFailed, QStringLiteral("the %1 refused %2 for now (%3); nothing was built")
                                      .arg(purpose.peer, purpose.action, status) };
    if (answer.httpStatus == 507 && said.contains(QLatin1String("quota")))
        return { ExitBuildFailed, QStringLiteral("the %1 refused %2 (%3); nothing was built")
                                      .arg(purpose.peer, purpose.action, status) };
    if (answer.httpStatus == 507)
        return { ExitProtocol, QStringLiteral("the %1 failed %2: its disk is full (%3); nothing was built, try again "
                                              "later")
                                   .arg(purpose.peer, purpose.action, status) };
    if (answer.httpStatus == 413)
        return { ExitProtocol, QStringLiteral("the %1 refused the upload as larger than its upload limit (%2); "
                                              "leave out generated files with --exclude PATTERN")
                                   .arg(purpose.peer, status) };
    if (answer.httpStatus == 404 && (said == QLatin1String("unknown project") || said == QLatin1String("unknown file")))
        return { ExitUsage, QStringLiteral("the build service knows no such build of %1 while %2 (%3); zel list "
                                           "shows your builds")
                                .arg(options.user, purpose.action, status) };
    if (answer.httpStatus == 404)
        return { ExitProtocol, QStringLiteral("the %1 has no page %2 (%3); is %4 its base address?")
                                   .arg(purpose.peer, answer.url, status, settingOf(purpose.peer, options)) };
    return { ExitProtocol, QStringLiteral("the %1 failed %2 (%3)").arg(purpose.peer, purpose.action, status) };
}

} // namespace

QString serviceText(const Answer& answer)
{
    QString text;
    // An "error" member wins, then a reply that is itself a JSON string, then the raw body if it
    // did not parse. Valid JSON of another shape, such as an object without "error", leaves the
    // text empty.
    const QVariantMap object = answer.value.toMap();
    if (object.contains(QStringLiteral("error")))
        text = object.value(QStringLiteral("error")).toString();
    else if (answer.value.userType() == QMetaType::QString)
        text = answer.value.toString();
    else if (!answer.valid)
        text = utf8FromByteText(answer.message);
    return shortenedServiceText(text);
}

Verdict verdictOf(const Answer& answer, const Purpose& purpose, const Options& options)
{
    // Tested before the transport error because an oversized reply can also carry a cancelled
    // transfer, which would otherwise be reported as an unreachable peer.
    if (answer.tooLarge)
        return { ExitProtocol, QStringLiteral("the %1 sent more than %2 while %3; is %4 the right address?")
                                   .arg(purpose.peer, humanSize(Session::kMaxReplyBytes), purpose.action,
                                        settingOf(purpose.peer, options)) };
    if (failedInTransport(answer.httpStatus, answer.transportError))
        return transportVerdict(answer, purpose, options);
    if (answer.httpStatus < 200 || answer.httpStatus > 299)
        return httpVerdict(answer, purpose, options);
    // Reached only with a 2xx status. A JSON array parses but is no map, so it is reported as
    // "another value"; a body that did not parse brings its parse error.
    if (purpose.wantsJson && (!answer.valid || answer.value.userType() != QMetaType::QVariantMap))
        return { ExitProtocol, QStringLiteral("the %1's reply while %2 is no JSON object (%3)")
                                   .arg(purpose.peer, purpose.action,
                                        answer.valid ? QStringLiteral("another value") : answer.parseError) };
    return {};
}

QString settingOf(const QString& peer, const Options& options)
{
    // A portal whose address has the source "default" follows the service, so changing --service
    // is what helps; the other peers get --service as well.
    if (peer == QLatin1String("portal") && options.sources.value(QStringLiteral("portal")) != QLatin1String("default"))
        return QStringLiteral("--portal");
    return QStringLiteral("--service");
}

// On failure error holds the reason. The two early checks leave certificates untouched, while a
// file without a PEM certificate leaves it empty; on success error is not written.
bool readCaFile(const QString& path, const QString& source, QList<QSslCertificate>& certificates, QString& error)
{
    const QFileInfo file(path);
    if (!file.exists()) {
        error = QStringLiteral("the CA file %1 (%2) does not exist").arg(path, source);
        return false;
    }
    if (!file.isFile() || !file.isReadable()) {
        error = QStringLiteral("the CA file %1 (%2) is not a readable file").arg(path, source);
        return false;
    }
    certificates = QSslCertificate::fromPath(path);
    if (certificates.isEmpty()) {
        error = QStringLiteral("the CA file %1 (%2) holds no PEM certificate").arg(path, source);
        return false;
    }
    return true;
}
