#include "session.h"

#include "console.h"
#include "scriptside.h"

#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

using namespace ZelNameSpace::Internal;

namespace {

Answer answerOf(ZelNetworkRequestBase* request)
{
    Answer answer;
    const ZelResponse* response = request->response();
    answer.errorCode = response->m_errorCode;
    answer.httpStatus = response->m_code;
    answer.message = response->message();
    if (const QNetworkReply* reply = request->reply()) {
        answer.transportError = reply->error();
        answer.transportText = reply->errorString();
    }
    return answer;
}

} // namespace

bool isLoopbackHost(const QString& host)
{
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

QString percentEncoded(const QString& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

Session::Session(const Options& options, Console& console, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_console(console)
    , m_client(new ZelNetworkAccessManager(this))
    , m_script(new ScriptSide(this))
{
    connect(m_client, &ZelNetworkAccessManager::jsResponse, m_script, &ScriptSide::receive);
}

Session::~Session() = default;

bool Session::setUp(QString& text)
{
    if (!m_options.caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(m_options.caFile);
        if (extra.isEmpty()) {
            text = QStringLiteral("no PEM certificate in --ca-file %1").arg(m_options.caFile);
            return false;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(tls.caCertificates() + extra);
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    if (m_options.proxy == QLatin1String("none")) {
        m_client->setNoProxy();
    } else if (m_options.proxy == QLatin1String("system")) {
        m_client->setPortalUrl(m_options.portalUrl);
        m_client->setSystemProxy();
    } else {
        const int colon = m_options.proxy.lastIndexOf(QLatin1Char(':'));
        bool portOk = false;
        const quint16 port = m_options.proxy.mid(colon + 1).toUShort(&portOk);
        if (colon <= 0 || !portOk || port == 0) {
            text = QStringLiteral("--proxy wants none, system or HOST:PORT, not '%1'").arg(m_options.proxy);
            return false;
        }
        QString proxyPassword;
        if (!m_options.proxyPasswordFile.isEmpty()
            && !readPassword(m_options.proxyPasswordFile, QString(), proxyPassword)) {
            text = QStringLiteral("cannot read the proxy password file %1").arg(m_options.proxyPasswordFile);
            return false;
        }
        m_client->setProxy(m_options.proxy.left(colon), port, m_options.proxyUser, proxyPassword);
    }
    m_client->setTransferTimeout(m_options.transferTimeoutSec * 1000);
    if (m_options.passwordFile.isEmpty())
        m_console.step(QStringLiteral("password"));
    if (!readPassword(m_options.passwordFile, QStringLiteral("Password for %1: ").arg(m_options.user),
                      m_password)) {
        text = m_options.passwordFile.isEmpty()
            ? QStringLiteral("no password given")
            : QStringLiteral("cannot read the password file %1").arg(m_options.passwordFile);
        return false;
    }
    return true;
}

void Session::call(QObject* receiver, const Start& start, const Next& next, Transfer transfer)
{
    const int id = m_nextId++;
    start(id);
    ZelNetworkRequestBase* request = m_client->requestById(id);
    QNetworkReply* reply = request ? request->reply() : nullptr;
    if (!reply) {
        Answer lost;
        lost.errorCode = Error::Network;
        lost.transportText = QStringLiteral("the request could not be started");
        next(lost);
        return;
    }
    auto tooLarge = std::make_shared<bool>(false);
    if (transfer == Transfer::Upload) {
        connect(reply, &QNetworkReply::uploadProgress, receiver, [this](qint64 done, qint64 total) {
            m_console.progress(QStringLiteral("upload  "), done, total);
        });
    }
    if (transfer == Transfer::Download) {
        connect(reply, &QNetworkReply::downloadProgress, receiver, [this](qint64 done, qint64 total) {
            m_console.progress(QStringLiteral("download"), done, total);
        });
    } else {
        connect(reply, &QNetworkReply::downloadProgress, receiver, [reply, tooLarge](qint64 done, qint64) {
            if (done > kMaxReplyBytes && !*tooLarge) {
                *tooLarge = true;
                reply->abort();
            }
        });
    }
    connect(request, &ZelNetworkRequestBase::finished, receiver, [this, request, next, tooLarge] {
        if (m_cancelled)
            return;
        // The response dies with its request when this handler returns: the
        // script side gets it now, synchronously, as in a plug-in.
        Answer answer = answerOf(request);
        answer.tooLarge = *tooLarge;
        emit m_client->jsResponse(request->response());
        answer.value = m_script->lastValue();
        answer.valid = m_script->lastWasValid();
        answer.parseError = m_script->lastError();
        next(answer);
    });
}

void Session::cancel()
{
    m_cancelled = true;
    m_client->cancelAllRequests();
}

QString Session::serviceUrl(const QString& path) const
{
    return m_options.serviceUrl + path;
}

QString Session::scratchFolder(QString& error)
{
    if (m_scratch)
        return m_scratch->path();
    // QDir::tempPath() turns a TMPDIR that is no folder into "", the root.
    const QString tmp = qEnvironmentVariableIsSet("TMPDIR") ? qEnvironmentVariable("TMPDIR") : QDir::tempPath();
    if (!QFileInfo(tmp).isDir()) {
        error = QStringLiteral("TMPDIR (%1) is no folder; point TMPDIR at a writable folder").arg(tmp);
        return QString();
    }
    auto scratch = std::make_unique<QTemporaryDir>(QDir(tmp).filePath(QStringLiteral("zel-XXXXXX")));
    if (!scratch->isValid()) {
        error = QStringLiteral("cannot make a private scratch folder in %1 (%2); point TMPDIR at a writable folder")
                    .arg(tmp, scratch->errorString());
        return QString();
    }
    m_scratch = std::move(scratch);
    return m_scratch->path();
}

QString Session::incomingFolder(QString& error)
{
    if (m_incoming)
        return m_incoming->path();
    auto incoming = std::make_unique<QTemporaryDir>(QDir(m_options.buildsDir).filePath(QStringLiteral(".zel-download-XXXXXX")));
    if (!incoming->isValid()) {
        error = QStringLiteral("cannot write into the builds folder %1 (%2)").arg(m_options.buildsDir, incoming->errorString());
        return QString();
    }
    m_incoming = std::move(incoming);
    return m_incoming->path();
}

void Session::removeScratch()
{
    m_scratch.reset();
    m_incoming.reset();
}
