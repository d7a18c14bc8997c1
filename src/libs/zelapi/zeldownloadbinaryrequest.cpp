#include "zeldownloadbinaryrequest.h"

#include "zelhttp_p.h"
#include "zellogging_p.h"
#include "zelresponse.h"
#include "zeltext_p.h"

#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace ZelNameSpace {
namespace Internal {

namespace {

const char* const kDispositionHeader = "content-disposition";

// The reply holds at most this much unread body; the rest waits in the
// network layer until it has been written out.
const qint64 kReadBufferSize = 256 * 1024;

// A 2xx status whose body is the product. "202 Accepted" means not ready
// yet, "204 No Content" and "205 Reset Content" carry no body by
// definition, and a "206 Partial Content" the request never asked for is a
// part only: none of them may replace an earlier download.
bool isProductStatus(int status)
{
    return isSuccessStatus(status) && status != 202 && status != 204 && status != 205
        && status != 206;
}

QString fallbackFileName()
{
    return QStringLiteral("bin");
}

QString fileNameFrom(const QNetworkReply* reply)
{
    if (!reply->hasRawHeader(kDispositionHeader))
        return fallbackFileName();
    return ZelDownloadBinaryRequest::fileNameFromDisposition(reply->rawHeader(kDispositionHeader));
}

// The save file's data is handed to the disk in steps of this size while the
// body arrives, so that the flush of the commit finds little left to write.
const qint64 kWritebackStep = 8 * 1024 * 1024;

// Starts writing the range to disk without waiting for it (Linux only;
// elsewhere the commit's flush does all the work).
void startWriteback(QFileDevice& file, qint64 from, qint64 to)
{
#ifdef Q_OS_LINUX
    if (file.flush())
        ::sync_file_range(file.handle(), from, to - from, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(file)
    Q_UNUSED(from)
    Q_UNUSED(to)
#endif
}

bool dataReachedDisk(QFileDevice& file)
{
    if (!file.flush() || file.error() != QFileDevice::NoError)
        return false;
#ifdef Q_OS_UNIX
    return ::fsync(file.handle()) == 0;
#else
    return true;
#endif
}

} // namespace

QString ZelDownloadBinaryRequest::fileNameFromDisposition(const QByteArray& disposition)
{
    static const QRegularExpression separator(QStringLiteral(";\\s*"));
    // The parameter must match as a whole; the greedy capture keeps inner quotes.
    static const QRegularExpression fileNameParameter(
        QRegularExpression::anchoredPattern(QStringLiteral("filename=\"(.*)\"")),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);

    const QStringList parts = textFromBytes(disposition).split(separator);
    for (const QString& part : parts) {
        const QRegularExpressionMatch match = fileNameParameter.match(part);
        if (!match.hasMatch())
            continue;
        // Only the last path component: the file lands in the builds directory.
        const QString name = match.captured(1);
        const int cut
            = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
        const QString lastComponent = name.mid(cut + 1);
        // "." and ".." name the builds directory and its parent, never a file in it.
        if (lastComponent == QLatin1String(".") || lastComponent == QLatin1String(".."))
            return QString();
        return lastComponent;
    }
    return fallbackFileName();
}

ZelDownloadBinaryRequest::ZelDownloadBinaryRequest(
    QObject* parent, int id, const QString& url, const QString& path)
    : ZelNetworkRequestBase(parent, id, url, nullptr)
    , m_buildsDir(path)
    , m_saveFile(nullptr)
    , m_saveFailed(false)
    , m_bytesWritten(0)
    , m_bytesWrittenBack(0)
{
    m_request = QNetworkRequest(QUrl(url));
}

ZelDownloadBinaryRequest::ZelDownloadBinaryRequest(QObject* parent)
    : ZelNetworkRequestBase(parent)
    , m_saveFile(nullptr)
    , m_saveFailed(false)
    , m_bytesWritten(0)
    , m_bytesWrittenBack(0)
{
}

// An uncommitted save file removes its temporary file when it is destroyed
// with the request, so a cancelled download leaves nothing behind.
ZelDownloadBinaryRequest::~ZelDownloadBinaryRequest() = default;

void ZelDownloadBinaryRequest::startStreaming()
{
    m_networkReply->setReadBufferSize(kReadBufferSize);
    connect(m_networkReply, &QNetworkReply::metaDataChanged, this,
        &ZelDownloadBinaryRequest::chooseTarget);
    connect(
        m_networkReply, &QNetworkReply::readyRead, this, &ZelDownloadBinaryRequest::bodyArrived);
}

void ZelDownloadBinaryRequest::requestFinished()
{
    ZelNetworkRequestBase::requestFinished();
    if (isSuccessStatus(m_zelResponse->m_code) && !isProductStatus(m_zelResponse->m_code))
        m_zelResponse->m_errorCode = Error::Network;
    if (!replySucceeded()) {
        discardTarget();
    } else {
        bodyArrived();
        if (commitTarget())
            m_zelResponse->setMessage(m_targetPath);
        else
            m_zelResponse->m_errorCode = Error::FileSave;
    }
    emit finished();
}

void ZelDownloadBinaryRequest::chooseTarget()
{
    // Only a product is worth writing; any other body is read and dropped.
    const int status = m_networkReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (isProductStatus(status))
        openTarget();
}

void ZelDownloadBinaryRequest::bodyArrived()
{
    if (!m_networkReply->isReadable())
        return;
    chooseTarget();
    // All of it: the network layer hands over the next part only once the
    // reply's buffer has been read empty, and readyRead is not repeated for
    // bytes left in it, so a partial read would stall the download (and let
    // the transfer time-out cut it) while the rest waits in the socket.
    const QByteArray chunk = unreadBody(m_networkReply);
    if (!m_saveFile || m_saveFailed)
        return;
    if (m_saveFile->write(chunk) != chunk.size()) {
        qCDebug(lcZelApi).nospace().noquote() << "write failed: " << m_saveFile->errorString();
        m_saveFailed = true;
        discardTarget();
        return;
    }
    m_bytesWritten += chunk.size();
    if (m_bytesWritten - m_bytesWrittenBack >= kWritebackStep) {
        startWriteback(*m_saveFile, m_bytesWrittenBack, m_bytesWritten);
        m_bytesWrittenBack = m_bytesWritten;
    }
}

bool ZelDownloadBinaryRequest::replySucceeded() const
{
    return m_zelResponse->m_errorCode == Error::No && isProductStatus(m_zelResponse->m_code);
}

void ZelDownloadBinaryRequest::openTarget()
{
    if (m_saveFile || m_saveFailed)
        return;
    m_targetPath = m_buildsDir + QLatin1Char('/') + fileNameFrom(m_networkReply);
    m_saveFile = new QSaveFile(m_targetPath, this);
    // Unbuffered: a write the disk refuses fails in write() itself. Bytes left
    // in a buffer would meet the full disk only in the commit's flush, whose
    // failure the save file does not report.
    if (!m_saveFile->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        qCDebug(lcZelApi).nospace().noquote() << "cannot save: " << m_saveFile->errorString();
        m_saveFailed = true;
        discardTarget();
    }
}

void ZelDownloadBinaryRequest::discardTarget()
{
    delete m_saveFile;
    m_saveFile = nullptr;
}

bool ZelDownloadBinaryRequest::commitTarget()
{
    if (m_saveFailed || !m_saveFile)
        return false;
    // The commit renames the file into place even when its final sync or
    // close fails: a disk that refuses the data must fail the download first.
    const bool committed = dataReachedDisk(*m_saveFile) && m_saveFile->commit();
    if (!committed)
        qCDebug(lcZelApi).nospace().noquote() << "cannot save: " << m_saveFile->errorString();
    discardTarget();
    return committed;
}

} // namespace Internal
} // namespace ZelNameSpace
