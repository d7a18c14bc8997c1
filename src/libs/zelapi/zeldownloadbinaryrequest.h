#ifndef ZELDOWNLOADBINARYREQUEST_H
#define ZELDOWNLOADBINARYREQUEST_H

#include "zelnetworkrequestbase.h"

#include <QByteArray>
#include <QString>

class QSaveFile;

namespace ZelNameSpace {
namespace Internal {

/**
 * @class ZelDownloadBinaryRequest zeldownloadbinaryrequest.h <zelapi/zeldownloadbinaryrequest.h>
 * @brief Downloads one build product into the builds directory; started by
 * ZelNetworkAccessManager::downloadBinary().
 *
 * The file is named after the reply's @c content-disposition header (see
 * fileNameFromDisposition()). The body is streamed into a save file that
 * replaces the target only when the whole body of a 2xx reply that holds
 * the product has been written, so a failed or cancelled download never
 * damages an earlier file and leaves no partial one. The body of any other
 * reply is read and dropped.
 *
 * On success the response's message is the saved file's path
 * (<tt>BUILDSDIR/NAME</tt>) as a quoted string literal. When the file cannot
 * be saved the response carries Error::FileSave and an empty message; a
 * failed transfer carries Error::Network, an error status its status, both
 * with an empty message. A 2xx reply without the product (202 Accepted:
 * not ready yet; 204 No Content and 205 Reset Content; 206 Partial Content,
 * which the library never asks for) saves nothing, keeps an earlier file of
 * the name, and carries Error::Network with its status, as an interim (1xx)
 * reply does.
 */
class ZELAPI_EXPORT ZelDownloadBinaryRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    /**
     * Prepares a GET of @p url without headers; the service client adds the
     * session cookie.
     * @param parent the owner; the library passes the service client
     * @param id the host's request id
     * @param url the address, parsed as ordinary (not yet encoded) text
     * @param path the builds directory; it must exist, it is not created
     */
    ZelDownloadBinaryRequest(QObject* parent, int id, const QString& url, const QString& path);
    /**
     * Creates an empty request without a builds directory.
     * @param parent the owner
     */
    explicit ZelDownloadBinaryRequest(QObject* parent);
    /** Destroys the request; an unfinished download's temporary file is removed. */
    ~ZelDownloadBinaryRequest() override;

    /**
     * The file name a @c content-disposition value asks for: the first
     * parameter that reads <tt>filename="NAME"</tt> as a whole (letter case
     * ignored; an unquoted name does not count), reduced to the text after
     * its last slash or backslash.
     * @param disposition the header's raw value
     * @return the name; @c bin when no parameter names one; empty when the
     * name is unusable (empty, "." or ".."), which fails the download
     */
    static QString fileNameFromDisposition(const QByteArray& disposition);

    /**
     * Starts writing the body to disk as it arrives; the service client calls
     * it once the reply is set.
     */
    void startStreaming();
    /**
     * Commits the saved file for a 2xx reply, sets the message described with
     * the class and emits finished().
     */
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
