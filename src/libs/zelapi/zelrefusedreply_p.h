#ifndef ZELREFUSEDREPLY_P_H
#define ZELREFUSEDREPLY_P_H

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace ZelNameSpace {
namespace Internal {

// The reply of a request the service client will not send: its URL is not
// http or https. Nothing is opened or read; the reply fails without an HTTP
// status, reporting finished() from the event loop as a network reply
// would, or at once when it is aborted first.
class ZelRefusedReply : public QNetworkReply
{
    Q_OBJECT

public:
    ZelRefusedReply(const QNetworkRequest& request, QNetworkAccessManager::Operation operation,
        QObject* parent);

    void abort() override;
    qint64 bytesAvailable() const override;

    // Whether the service client sends a request for this URL.
    static bool isFetchable(const QUrl& url);

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void report();

    bool m_reported;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELREFUSEDREPLY_P_H
