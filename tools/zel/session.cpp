#include "session.h"

#include "console.h"
#include "humansize.h"
#include "requestoutcome.h"
#include "scriptside.h"
#include "verdict.h"

#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QDir>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

#include <unistd.h>

using namespace ZelNameSpace::Internal;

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
        QList<QSslCertificate> extra;
        if (!readCaFile(m_options.caFile, m_options.sources.value(QStringLiteral("ca-file")), extra, text))
            return false;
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
        QString host;
        quint16 port = 0;
        if (!parseProxy(m_options.proxy, host, port, text))
            return false;
        QString proxyPassword;
        if (!m_options.proxyUser.isEmpty() && !readProxyPassword(proxyPassword, text))
            return false;
        m_client->setProxy(host, port, m_options.proxyUser, proxyPassword);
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
    warnIfOthersCanRead(m_options.passwordFile);
    return true;
}

void Session::warnIfOthersCanRead(const QString& passwordFile)
{
    if (passwordFile.isEmpty())
        return;
    const QFileInfo file(passwordFile);
    if (!file.exists() || !(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
        return;
    m_console.warning(QStringLiteral("the password file %1 can be read by other users; chmod 600 %1").arg(passwordFile));
}

bool Session::readProxyPassword(QString& password, QString& text)
{
    if (!m_options.proxyPasswordFile.isEmpty()) {
        warnIfOthersCanRead(m_options.proxyPasswordFile);
        if (readPassword(m_options.proxyPasswordFile, QString(), password))
            return true;
        text = QStringLiteral("cannot read the proxy password file %1").arg(m_options.proxyPasswordFile);
        return false;
    }
    // Standard input is the service password's when no terminal can ask.
    if (!isatty(STDIN_FILENO)) {
        text = QStringLiteral("%1 (%2) wants a password: give --proxy-password-file, or run zel on a terminal to be asked")
                   .arg(m_options.proxyUser, m_options.sources.value(QStringLiteral("proxy-user")));
        return false;
    }
    m_console.step(QStringLiteral("proxy password"));
    if (!readPassword(QString(), QStringLiteral("Password for %1 at the proxy %2: ").arg(m_options.proxyUser, m_options.proxy),
                      password)) {
        text = QStringLiteral("no proxy password given");
        return false;
    }
    return true;
}

void Session::call(QObject* receiver, const Start& start, const Next& next, Transfer transfer)
{
    ZelNetworkRequestBase* request = startRequest<Answer>(m_client, m_nextId++, start, next);
    if (!request)
        return;
    QNetworkReply* reply = request->reply();
    auto tooLarge = std::make_shared<bool>(false);
    auto page = std::make_shared<QByteArray>();
    const auto sslErrors = keepSslErrors(reply, receiver);
    if (transfer == Transfer::Upload) {
        // Qt ends an upload with a report of 0 of 0 bytes; the bar keeps the last real one.
        auto sent = std::make_shared<bool>(false);
        connect(reply, &QNetworkReply::uploadProgress, receiver, [this, sent](qint64 done, qint64 total) {
            if (total <= 0 || *sent)
                return;
            m_console.progress(QStringLiteral("upload  "), done, total);
            // The reply comes once the service has unpacked the archive.
            if (done == total) {
                *sent = true;
                m_console.liveStatus(
                    QStringLiteral("uploaded %1; unpacking at the service").arg(humanSize(total)));
            }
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
        // Peeked, not read: the library reads the body itself when the reply ends.
        connect(reply, &QIODevice::readyRead, receiver, [reply, page] {
            if (page->size() < kPageBytes)
                *page = reply->peek(kPageBytes);
        });
    }
    connect(request, &ZelNetworkRequestBase::finished, receiver, [this, request, next, tooLarge, page, sslErrors] {
        if (m_cancelled)
            return;
        // The response dies with its request when this handler returns: the
        // script side gets it now, synchronously, as in a plug-in.
        Answer answer;
        copyOutcome(request, answer);
        answer.tooLarge = *tooLarge;
        answer.page = *page;
        answer.sslErrors = *sslErrors;
        emit m_client->jsResponse(request->response());
        answer.value = m_script->lastValue();
        answer.valid = m_script->lastWasValid();
        answer.parseError = m_script->lastError();
        next(answer);
    });
}

void Session::cancel()
{
    // The flag goes first, since a request may finish while it is being cancelled. It is not
    // reset, so requests that finish later on this session are dropped too.
    m_cancelled = true;
    m_client->cancelAllRequests();
}

QString Session::serviceUrl(const QString& path) const
{
    // The base has no slash at its end, so path has to begin with one.
    return m_options.serviceUrl + path;
}

QString Session::scratchFolder(QString& error)
{
    if (m_scratch)
        return m_scratch->path();
    // QDir::tempPath() turns a TMPDIR that is no folder into "", the root;
    // an empty TMPDIR means unset, as for every other program.
    const QString tmp = qEnvironmentVariableIsEmpty("TMPDIR") ? QStringLiteral("/tmp") : qEnvironmentVariable("TMPDIR");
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
    // The folder is kept only once it is valid, so a failed attempt leaves nothing behind and a
    // later call tries again.
    m_scratch = std::move(scratch);
    return m_scratch->path();
}

QString Session::incomingFolder(QString& error)
{
    if (m_incoming)
        return m_incoming->path();
    // The builds folder has to exist by now: QTemporaryDir makes the last folder of the path, not
    // its parents.
    auto incoming = std::make_unique<QTemporaryDir>(QDir(m_options.buildsDir).filePath(QStringLiteral(".zel-download-XXXXXX")));
    if (!incoming->isValid()) {
        error = QStringLiteral("cannot write into the builds folder %1 (%2)").arg(m_options.buildsDir, incoming->errorString());
        return QString();
    }
    m_incoming = std::move(incoming);
    return m_incoming->path();
}

// Paths handed out earlier are gone after this; asking again makes a new folder with another name.
void Session::removeScratch()
{
    m_scratch.reset();
    m_incoming.reset();
}
