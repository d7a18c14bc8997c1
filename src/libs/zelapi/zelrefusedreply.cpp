/*
 * Stands in for a network reply when a request will not be sent. The constructor fixes the error
 * at once, while report() announces it later, from a zero timer or from abort(), whichever comes
 * first.
 */
#include "zelrefusedreply_p.h"

#include "zellogging_p.h"

#include <QTimer>

namespace ZelNameSpace {
namespace Internal {

ZelRefusedReply::ZelRefusedReply(
    const QNetworkRequest& request, QNetworkAccessManager::Operation operation, QObject* parent)
    : QNetworkReply(parent)
    , m_reported(false)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    const QString scheme = request.url().scheme();
    setError(ProtocolUnknownError,
        scheme.isEmpty() ? QStringLiteral("No http or https URL")
                         : QStringLiteral("Protocol \"%1\" is not fetched").arg(scheme));
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    qCDebug(lcZelApi).nospace().noquote() << "not an http or https URL: " << scheme;
    // The host connects to the request only after its start operation has
    // returned.
    QTimer::singleShot(0, this, &ZelRefusedReply::report);
}

void ZelRefusedReply::abort()
{
    report();
}

qint64 ZelRefusedReply::bytesAvailable() const
{
    return 0;
}

bool ZelRefusedReply::isFetchable(const QUrl& url)
{
    const QString scheme = url.scheme();
    return scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
        || scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

qint64 ZelRefusedReply::readData(char* data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}

void ZelRefusedReply::report()
{
    // After an abort() the timer still fires, and a handler may call abort() again; setting the
    // flag before emitting makes both return here.
    if (m_reported)
        return;
    m_reported = true;
    setFinished(true);
    emit errorOccurred(error());
    emit finished();
}

} // namespace Internal
} // namespace ZelNameSpace
