#include "zelpostfilerequest.h"

#include "zelhttp_p.h"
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
}

QFile* ZelPostFileRequest::file()
{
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

void ZelPostFileRequest::requestFinished()
{
    ZelNetworkRequestBase::requestFinished();
    if (m_sendFile->isOpen())
        m_sendFile->close();
    else
        m_zelResponse->m_errorCode = Error::FileOpen;
    m_zelResponse->setMessage(m_networkReply);
    emit finished();
}

void ZelPostFileRequest::describeFile(const QString& fileName, const QString& contentType)
{
    m_request.setRawHeader("Content-Type", headerValue(bytesFromText(contentType)));
    m_request.setHeader(QNetworkRequest::ContentLengthHeader, m_sendFile->size());
    m_request.setRawHeader("Content-Disposition",
        "attachment; filename=" + headerValue(bytesFromText(QFileInfo(fileName).fileName())));
}

} // namespace Internal
} // namespace ZelNameSpace
