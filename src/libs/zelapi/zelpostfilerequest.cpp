#include "zelpostfilerequest.h"

#include "zelhttp_p.h"
#include "zelmappedbody_p.h"
#include "zelresponse.h"
#include "zeltext_p.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

namespace ZelNameSpace {
namespace Internal {

ZelPostFileRequest::ZelPostFileRequest(QObject* parent)
    : ZelNetworkRequestBase(parent)
    , m_sendFile(nullptr)
{
}

ZelPostFileRequest::ZelPostFileRequest(QObject* parent, int id, const QString& url,
    const QString& fileName, const QByteArray& cookie, const QString& contentType)
    : ZelNetworkRequestBase(parent, id, url, nullptr)
    , m_sendFile(new QFile(fileName))
{
    // A file that cannot be opened leaves the request without an address;
    // the network layer fails it and requestFinished() reports why.
    if (!m_sendFile->open(QIODevice::ReadOnly))
        return;
    m_request.setUrl(QUrl(url));
    if (!cookie.isEmpty())
        setCookieHeader(m_request, cookie);
    if (!contentType.isEmpty())
        describeFile(fileName, contentType);
    mapFile();
}

QFile* ZelPostFileRequest::file()
{
    return m_sendFile;
}

QIODevice* ZelPostFileRequest::body()
{
#ifdef ZELAPI_MAPPED_UPLOAD
    if (m_mappedBody)
        return m_mappedBody;
#endif
    return m_sendFile;
}

ZelPostFileRequest::~ZelPostFileRequest()
{
    // Qt's upload machinery can still read the body device from a queued
    // call after the reply has finished, so the file lives as long as the
    // reply that reads it.
    if (m_networkReply)
        m_sendFile->setParent(m_networkReply);
    else
        delete m_sendFile;
}

void ZelPostFileRequest::startSending()
{
#ifdef ZELAPI_MAPPED_UPLOAD
    if (!m_mappedBody || !m_networkReply)
        return;
    m_mappedBody->setParent(m_networkReply);
    connect(m_networkReply, &QNetworkReply::uploadProgress, m_mappedBody.data(),
        &ZelMappedBody::release);
#endif
}

void ZelPostFileRequest::requestFinished()
{
    ZelNetworkRequestBase::requestFinished();
    if (!m_sendFile->isOpen())
        m_zelResponse->m_errorCode = Error::FileOpen;
    else if (networkLayerIsDoneWithBody())
        m_sendFile->close();
    // Otherwise the file closes with the reply (see the destructor).
    m_zelResponse->setMessage(m_networkReply);
    emit finished();
}

bool ZelPostFileRequest::networkLayerIsDoneWithBody() const
{
#ifdef ZELAPI_MAPPED_UPLOAD
    // The network layer never reads a mapped file through the file itself.
    if (m_mappedBody)
        return true;
#endif
    // An upload cut part-way (cancelled, or answered before the whole body
    // went) may still have a read of the body queued on this thread; one that
    // never got a connection has read nothing and never will.
    if (m_sendFile->atEnd())
        return true;
    const bool cancelled = m_networkReply->error() == QNetworkReply::OperationCanceledError;
    return m_sendFile->pos() == 0 && !cancelled;
}

void ZelPostFileRequest::describeFile(const QString& fileName, const QString& contentType)
{
    m_request.setRawHeader("Content-Type", headerValue(bytesFromText(contentType)));
    m_request.setHeader(QNetworkRequest::ContentLengthHeader, m_sendFile->size());
    m_request.setRawHeader("Content-Disposition",
        "attachment; filename=" + headerValue(bytesFromText(QFileInfo(fileName).fileName())));
}

void ZelPostFileRequest::mapFile()
{
#ifdef ZELAPI_MAPPED_UPLOAD
    m_mappedBody = ZelMappedBody::map(m_sendFile);
    if (!m_mappedBody)
        return;
    m_mappedBody->setParent(this);
    // Each piece sent is reported, not one every 100 ms, so the pages behind
    // it go back at once.
    m_request.setAttribute(QNetworkRequest::EmitAllUploadProgressSignalsAttribute, true);
#endif
}

} // namespace Internal
} // namespace ZelNameSpace
