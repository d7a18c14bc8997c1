#ifndef ZELPOSTFILEREQUEST_H
#define ZELPOSTFILEREQUEST_H

#include "zelnetworkrequestbase.h"

#include <QByteArray>
#include <QPointer>

class QFile;
class QIODevice;

namespace ZelNameSpace {
namespace Internal {

class ZelMappedBody;

/**
 * @class ZelPostFileRequest zelpostfilerequest.h <zelapi/zelpostfilerequest.h>
 * @brief Uploads one local file as the raw body of a POST; started by
 * ZelNetworkAccessManager::postFile() and
 * ZelNetworkAccessManager::sendZipToRemoteCompiler().
 *
 * The file is never read into memory, and its size is not limited by a
 * buffer. Built with Qt 6 on Linux, the body is the file's bytes mapped into
 * memory, which Qt 6 copies without a read of the file per piece it sends;
 * the pages already sent go back to the system as the upload proceeds.
 * Elsewhere (Qt 5, whose network layer takes 16 KiB per turn whatever the
 * body is), and for a file that cannot be mapped (an empty one, a file
 * system that cannot map), the body is the open file, read as the upload
 * proceeds. The bytes sent are the same. The response's message is the
 * reply body (JSON text unchanged for an @c application/json reply, a quoted
 * string literal otherwise). A file that cannot be opened ends as Error::FileOpen.
 */
class ZELAPI_EXPORT ZelPostFileRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    /**
     * Creates an empty request without a file.
     * @param parent the owner
     */
    explicit ZelPostFileRequest(QObject* parent);
    /**
     * Opens @p fileName for reading and prepares the POST. A file that cannot
     * be opened leaves the request without an address, so it fails when
     * sent and reports Error::FileOpen.
     * @param parent the owner; the library passes the service client
     * @param id the host's request id
     * @param url the upload address, parsed as ordinary (not yet encoded) text
     * @param fileName the path of the file to send
     * @param cookie the Cookie header, or empty to send none; a line break
     *        in it separates cookies, as in ZelNetworkAccessManager::signIn()
     * @param contentType the MIME type; when it is not empty the request also
     *        sends @c Content-Length and <tt>Content-Disposition: attachment;
     *        filename=NAME</tt>, NAME being the file's name without its
     *        directory; a line break in either value goes out as a space
     */
    ZelPostFileRequest(QObject* parent, int id, const QString& url, const QString& fileName,
        const QByteArray& cookie, const QString& contentType);
    /**
     * @return the file being sent, open for reading, owned by the request
     */
    QFile* file();
    /**
     * @return the device the service client posts: a buffer over the file's
     * mapped bytes where the file is mapped, else file()
     */
    QIODevice* body();
    /**
     * Follows the upload once its reply is attached; the service client
     * calls it right after sending. The mapped bytes then live as long as
     * the reply, which reads them, and those already sent go back to the
     * system as the upload proceeds, so the resident size stays small
     * whatever the file's size.
     */
    void startSending();
    /** Destroys the request; the file is closed once the network layer is done with it. */
    ~ZelPostFileRequest() override;

    /**
     * Closes the file, sets the reply body as the message and emits
     * finished(). An upload that was cut part-way (cancelled, or answered
     * before its whole body went) keeps the file open until its reply is
     * deleted, right after finished(): the network layer may still read it.
     */
    void requestFinished() override;

private:
    void describeFile(const QString& fileName, const QString& contentType);
    void mapFile();
    bool networkLayerIsDoneWithBody() const;

    QFile* m_sendFile;
    // The buffer over the mapped file; the reply's once sent, and gone with it.
    QPointer<ZelMappedBody> m_mappedBody;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELPOSTFILEREQUEST_H
