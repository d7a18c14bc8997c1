#ifndef ZELDOWNLOADBINARYREQUEST_H
#define ZELDOWNLOADBINARYREQUEST_H

#include "zelnetworkrequestbase.h"

#include <QByteArray>
#include <QString>

class QSaveFile;

namespace ZelNameSpace {
namespace Internal {

// Downloads one build product into the builds directory, named after the
// reply's "content-disposition" header. The body is streamed into a save
// file that replaces the target only when the whole body of a successful
// reply has been written, so a failed download never damages an earlier one.
class ZELAPI_EXPORT ZelDownloadBinaryRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    ZelDownloadBinaryRequest(QObject* parent, int id, const QString& url, const QString& path);
    explicit ZelDownloadBinaryRequest(QObject* parent);
    ~ZelDownloadBinaryRequest() override;

    // The file name a "content-disposition" value asks for, reduced to its
    // last path component: "bin" when no parameter names one, empty when the
    // name is unusable (empty, "." or ".."), which fails the download.
    static QString fileNameFromDisposition(const QByteArray& disposition);

    // Starts writing the body as it arrives; called once the reply is set.
    void startStreaming();
    void requestFinished() override;

private:
    void chooseTarget();
    void bodyArrived();
    bool replySucceeded() const;
    void openTarget();
    void discardTarget();
    bool commitTarget();

    QString m_buildsDir;
    QString m_targetPath;
    QSaveFile* m_saveFile;
    bool m_saveFailed;
    // Bytes written to the save file, and how many of them the disk has been
    // asked to take already.
    qint64 m_bytesWritten;
    qint64 m_bytesWrittenBack;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELDOWNLOADBINARYREQUEST_H
