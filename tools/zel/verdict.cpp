#include "verdict.h"

#include "console.h"
#include "options.h"
#include "scriptside.h"
#include "session.h"

#include <zelresponse.h>

#include <QRegularExpression>
#include <QVariantMap>

using namespace ZelNameSpace::Internal;

namespace {

const int kServiceTextLimit = 300;

// Qt's error texts can quote a URL; its query may hold credentials.
QString withoutQueries(QString text)
{
    static const QRegularExpression query(QStringLiteral("\\?\\S*"));
    return text.replace(query, QString());
}

bool isProxyError(QNetworkReply::NetworkError error)
{
    return error >= QNetworkReply::ProxyConnectionRefusedError && error <= QNetworkReply::UnknownProxyError;
}

Verdict transportVerdict(const Answer& answer, const Purpose& purpose, const Options& options)
{
    const QString reason = withoutQueries(answer.transportText);
    const QString during = QStringLiteral(" while %1").arg(purpose.action);
    if (answer.transportError == QNetworkReply::SslHandshakeFailedError)
        return { ExitTls, QStringLiteral("TLS with the %1 failed%2: %3; if it uses a certificate of its own "
                                         "authority, pass that with --ca-file FILE")
                              .arg(purpose.peer, during, reason) };
    if (answer.transportError == QNetworkReply::ProxyAuthenticationRequiredError)
        return { ExitUnreachable, QStringLiteral("the proxy %1 wants credentials%2: give --proxy-user and "
                                                 "--proxy-password-file")
                                      .arg(options.proxy, during) };
    if (isProxyError(answer.transportError))
        return { ExitUnreachable, QStringLiteral("the proxy %1 failed%2: %3; check --proxy")
                                      .arg(options.proxy, during, reason) };
    if (answer.transportError == QNetworkReply::OperationCanceledError && !answer.tooLarge)
        return { ExitUnreachable, QStringLiteral("no progress for %1 s%2 with the %3; a slow network may "
                                                 "need a larger --timeout")
                                      .arg(options.transferTimeoutSec)
                                      .arg(during, purpose.peer) };
    return { ExitUnreachable, QStringLiteral("the %1 is unreachable%2: %3; check --%4 and the network")
                                  .arg(purpose.peer, during, reason,
                                       purpose.peer == QLatin1String("portal") ? QStringLiteral("portal")
                                                                               : QStringLiteral("service")) };
}

Verdict httpVerdict(const Answer& answer, const Purpose& purpose)
{
    const QString said = serviceText(answer);
    const QString status = said.isEmpty() ? QStringLiteral("HTTP %1").arg(answer.httpStatus)
                                          : QStringLiteral("HTTP %1: %2").arg(answer.httpStatus).arg(said);
    if (answer.httpStatus == 401)
        return { ExitSignIn, QStringLiteral("the %1 no longer accepts the session while %2 (%3): it may have "
                                            "restarted, or another service answers at this address; run "
                                            "the command again to sign in anew")
                                 .arg(purpose.peer, purpose.action, status) };
    if (answer.httpStatus == 413)
        return { ExitBuildFailed, QStringLiteral("the %1 refused the upload as too large (%2); leave out "
                                                 "generated files with --exclude PATTERN")
                                      .arg(purpose.peer, status) };
    return { ExitProtocol, QStringLiteral("the %1 failed %2 (%3)").arg(purpose.peer, purpose.action, status) };
}

} // namespace

QString serviceText(const Answer& answer)
{
    QString text;
    const QVariantMap object = answer.value.toMap();
    if (object.contains(QStringLiteral("error")))
        text = object.value(QStringLiteral("error")).toString();
    else if (answer.value.userType() == QMetaType::QString)
        text = answer.value.toString();
    else if (!answer.valid)
        text = utf8FromByteText(answer.message);
    text = text.simplified();
    if (text.size() > kServiceTextLimit)
        text = text.left(kServiceTextLimit) + QStringLiteral("…");
    return text;
}

Verdict verdictOf(const Answer& answer, const Purpose& purpose, const Options& options)
{
    if (answer.tooLarge)
        return { ExitProtocol, QStringLiteral("the %1 sent more than %2 while %3; is --%4 the right address?")
                                   .arg(purpose.peer, humanSize(Session::kMaxReplyBytes), purpose.action,
                                        purpose.peer == QLatin1String("portal") ? QStringLiteral("portal")
                                                                                : QStringLiteral("service")) };
    // Below 200 Qt's codes are connection, TLS, time-out and proxy failures,
    // which can also cut a reply short after its status line.
    const bool cutShort = answer.transportError != QNetworkReply::NoError && answer.transportError < 200;
    if (answer.httpStatus == 0 || cutShort)
        return transportVerdict(answer, purpose, options);
    if (answer.httpStatus < 200 || answer.httpStatus > 299)
        return httpVerdict(answer, purpose);
    if (purpose.wantsJson && (!answer.valid || answer.value.userType() != QMetaType::QVariantMap))
        return { ExitProtocol, QStringLiteral("the %1's reply while %2 is no JSON object (%3)")
                                   .arg(purpose.peer, purpose.action,
                                        answer.valid ? QStringLiteral("another value") : answer.parseError) };
    return {};
}
