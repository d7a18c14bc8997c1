#ifndef ZELPOSTFILEREQUEST_H
#define ZELPOSTFILEREQUEST_H

#include "zelnetworkrequestbase.h"

#include <QByteArray>

class QFile;

namespace ZelNameSpace {
namespace Internal {

// Uploads one local file as the raw body of a POST. The open file is the
// body device the network layer reads from as the upload proceeds, so the
// file is never held in memory.
class ZELAPI_EXPORT ZelPostFileRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    explicit ZelPostFileRequest(QObject* parent);
    ZelPostFileRequest(QObject* parent, int id, const QString& url, const QString& fileName,
        const QByteArray& cookie, const QString& contentType);
    QFile* file();
    ~ZelPostFileRequest() override;

    void requestFinished() override;

private:
    void describeFile(const QString& fileName, const QString& contentType);

    QFile* m_sendFile;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELPOSTFILEREQUEST_H
