#ifndef ZELNETWORKREQUESTBASE_H
#define ZELNETWORKREQUESTBASE_H

#include "zelapi_export.h"

#include <QNetworkRequest>
#include <QObject>
#include <QUrl>
#include <QVariantMap>

class QNetworkReply;

namespace ZelNameSpace {
namespace Internal {

class ZelResponse;

// Base of every request kind: holds the host's request id, the prepared
// network request and its reply, and builds the part of the response that
// all kinds share. Each kind adds its message in requestFinished() and
// emits finished() last.
class ZELAPI_EXPORT ZelNetworkRequestBase : public QObject
{
    Q_OBJECT

public:
    explicit ZelNetworkRequestBase(QObject* parent);
    ZelNetworkRequestBase(QObject* parent, int id, const QString& url, QNetworkReply* reply);
    ~ZelNetworkRequestBase() override;

    void setId(int num);
    void setReply(QNetworkReply* nwReply);
    void setUrl(const QString& url);

    int id() const;
    QNetworkRequest& networkRequest();
    QNetworkReply* reply() const;
    ZelResponse* response() const;

    virtual void requestFinished();

    QVariantMap m_state;

signals:
    void finished();

protected:
    int m_idNum;
    QUrl m_requestUrl;
    QNetworkRequest m_request;
    QNetworkReply* m_networkReply;
    ZelResponse* m_zelResponse;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELNETWORKREQUESTBASE_H
