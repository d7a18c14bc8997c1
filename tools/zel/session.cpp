#include "session.h"

#include "console.h"
#include "scriptside.h"

#include <zelbuild.h>
#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

using namespace ZelNameSpace::Internal;

namespace {

const int kPollIntervalMsec = 1000;
const int kLogTailLines = 20;

QString encoded(const QString& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// A Set-Cookie value (several lines joined by line feeds) turned into the
// text of a Cookie header: each cookie's name=value, attributes dropped.
QString cookieHeaderFrom(const QString& setCookie)
{
    QStringList pairs;
    for (const QString& line : setCookie.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        pairs << line.section(QLatin1Char(';'), 0, 0).trimmed();
    return pairs.join(QLatin1String("; "));
}

// Qt's error texts can quote a URL; its query may hold credentials.
QString withoutQueries(QString text)
{
    static const QRegularExpression query(QStringLiteral("\\?\\S*"));
    return text.replace(query, QString());
}

QString lastLines(const QString& text, int count)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.mid(qMax(0, lines.size() - count)).join(QLatin1Char('\n'));
}

QStringList projectFiles(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.contains(QLatin1String("/.git/")))
            files << path;
    }
    files.sort();
    return files;
}

void waitMsec(int msec)
{
    QEventLoop loop;
    QTimer::singleShot(msec, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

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

QString Session::serviceUrl(const QString& path) const
{
    QString base = m_options.serviceUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + path;
}

int Session::failure(int status, const QString& text)
{
    m_console.finishStatus();
    m_console.error(text);
    m_result.insert(QStringLiteral("ok"), false);
    m_result.insert(QStringLiteral("error"), text);
    return status;
}

int Session::transportFailure(const Answer& answer, const QString& what)
{
    const QString reason = withoutQueries(answer.transportText);
    if (answer.transportError == QNetworkReply::SslHandshakeFailedError)
        return failure(ExitTls, QStringLiteral("TLS failure talking to the %1: %2").arg(what, reason));
    return failure(ExitUnreachable, QStringLiteral("the %1 is unreachable: %2").arg(what, reason));
}

Answer Session::await(int requestId, Progress progress)
{
    Answer answer;
    ZelNetworkRequestBase* request = m_client->requestById(requestId);
    QEventLoop loop;
    if (QNetworkReply* reply = request->reply()) {
        if (progress == Progress::Upload)
            connect(reply, &QNetworkReply::uploadProgress, &loop, [this](qint64 done, qint64 total) {
                m_console.progress(QStringLiteral("upload  "), done, total);
            });
        if (progress == Progress::Download)
            connect(reply, &QNetworkReply::downloadProgress, &loop, [this](qint64 done, qint64 total) {
                m_console.progress(QStringLiteral("download"), done, total);
            });
    }
    connect(request, &ZelNetworkRequestBase::finished, &loop, [&] {
        // The response dies with its request when this handler returns: the
        // script side gets it now, synchronously, as in a plug-in.
        ZelResponse* response = request->response();
        answer.errorCode = response->m_errorCode;
        answer.status = response->m_code;
        answer.message = response->message();
        if (request->reply()) {
            answer.transportError = request->reply()->error();
            answer.transportText = request->reply()->errorString();
        }
        emit m_client->jsResponse(response);
        answer.value = m_script->lastValue();
        answer.fields = m_script->lastFields();
        loop.quit();
    });
    loop.exec();
    return answer;
}

int Session::setUpNetwork()
{
    if (!m_options.caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(m_options.caFile);
        if (extra.isEmpty())
            return failure(ExitUsage, QStringLiteral("no certificate in %1").arg(m_options.caFile));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(tls.caCertificates() + extra);
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    if (m_options.proxy == QLatin1String("none")) {
        m_client->setNoProxy();
    } else if (m_options.proxy == QLatin1String("system")) {
        m_client->setSystemProxy();
    } else {
        const int colon = m_options.proxy.lastIndexOf(QLatin1Char(':'));
        bool portOk = false;
        const quint16 port = m_options.proxy.mid(colon + 1).toUShort(&portOk);
        if (colon <= 0 || !portOk)
            return failure(ExitUsage, QStringLiteral("--proxy wants none, system or HOST:PORT"));
        QString proxyPassword;
        if (!m_options.proxyPasswordFile.isEmpty()
            && !readPassword(m_options.proxyPasswordFile, QString(), proxyPassword))
            return failure(ExitUsage, QStringLiteral("cannot read the proxy password file"));
        m_client->setProxy(m_options.proxy.left(colon), port, m_options.proxyUser, proxyPassword);
    }
    m_client->setTransferTimeout(m_options.transferTimeoutSec * 1000);
    if (!readPassword(m_options.passwordFile, QStringLiteral("Password for %1: ").arg(m_options.user),
                      m_password))
        return failure(ExitUsage, QStringLiteral("no password given"));
    return ExitOk;
}

int Session::signIn()
{
    const QString portal = m_options.portalUrl;

    int id = nextId();
    m_client->ssoFormTalvor(id, portal + QStringLiteral("/login"));
    const Answer form = await(id);
    if (form.errorCode == Error::Network)
        return transportFailure(form, QStringLiteral("portal"));
    if (form.fields.size() < 2 || form.fields.first().startsWith(QLatin1String("Location: ")))
        return failure(ExitProtocol, QStringLiteral("the portal's login page holds no login ticket (HTTP %1)")
                                         .arg(form.status));

    const QString authUrl = portal + QStringLiteral("/auth?lt=") + encoded(form.fields.at(0))
        + QStringLiteral("&username=") + encoded(m_options.user) + QStringLiteral("&password=")
        + encoded(m_password);
    id = nextId();
    m_client->ssoAuthTalvor(id, authUrl, cookieHeaderFrom(form.fields.at(1)));
    const Answer auth = await(id);
    if (auth.errorCode == Error::Network)
        return transportFailure(auth, QStringLiteral("portal"));
    if (auth.fields.value(0) != QLatin1String("1"))
        return failure(ExitSignIn, QStringLiteral("sign-in failed: wrong user name or password"));

    const QString location = auth.fields.value(2);
    const QString signInUrl = location.isEmpty()
        ? serviceUrl(QStringLiteral("/signin"))
        : QUrl(portal).resolved(QUrl(location)).toString();
    id = nextId();
    m_client->signIn(id, signInUrl, cookieHeaderFrom(auth.fields.value(1)));
    const Answer session = await(id);
    if (session.errorCode == Error::Network)
        return transportFailure(session, QStringLiteral("build service"));
    if (session.status != 200 || m_client->m_sessionCookie.isEmpty())
        return failure(ExitSignIn, QStringLiteral("the build service refused the sign-in (HTTP %1)")
                                       .arg(session.status));
    return ExitOk;
}

int Session::fetchTargets(QList<Target>& targets)
{
    const int id = nextId();
    m_client->get(id, serviceUrl(QStringLiteral("/properties")));
    const Answer answer = await(id);
    if (answer.errorCode == Error::Network)
        return transportFailure(answer, QStringLiteral("build service"));
    if (answer.status != 200)
        return failure(ExitProtocol, QStringLiteral("the build service did not list its targets (HTTP %1)")
                                         .arg(answer.status));
    static const QRegularExpression osKey(QStringLiteral("^pSet\\[os\\]=(.*)&pSet\\[qt\\]="));
    for (const auto& pair : m_client->parsePropertiesReply(answer.message))
        targets.append({ osKey.match(pair.second).captured(1), pair.first, pair.second });
    if (targets.isEmpty())
        return failure(ExitProtocol, QStringLiteral("the build service offers no targets"));
    return ExitOk;
}

int Session::connectAndFetchTargets(QList<Target>& targets)
{
    int status = setUpNetwork();
    if (status == ExitOk)
        status = signIn();
    if (status == ExitOk)
        status = fetchTargets(targets);
    return status;
}

int Session::runTargets()
{
    m_result.insert(QStringLiteral("command"), QStringLiteral("targets"));
    QList<Target> targets;
    int status = connectAndFetchTargets(targets);
    if (status != ExitOk)
        return status;
    QJsonArray list;
    for (const Target& target : qAsConst(targets)) {
        m_console.info(QStringLiteral("%1\t%2\t%3").arg(target.key, target.title, target.selection));
        list.append(QJsonObject { { QStringLiteral("key"), target.key },
                                  { QStringLiteral("title"), target.title },
                                  { QStringLiteral("selection"), target.selection } });
    }
    m_result.insert(QStringLiteral("targets"), list);
    m_result.insert(QStringLiteral("ok"), true);
    return ExitOk;
}

int Session::pack(const QString& uploadUrl, QString& zipFileName)
{
    const QFileInfo project(m_options.projectDir);
    if (!project.isDir())
        return failure(ExitPacking, QStringLiteral("%1 is not a folder").arg(m_options.projectDir));
    const QStringList files = projectFiles(project.absoluteFilePath());
    m_console.info(QStringLiteral("packing %1 files of %2").arg(files.size()).arg(project.fileName()));

    // The archive goes into a scratch folder, not into the user's project.
    static QTemporaryDir scratch;
    ZelBuild build(uploadUrl, nullptr);
    QEventLoop loop;
    QString error;
    connect(&build, &ZelBuild::processFinished, &loop,
            [&](const QString&, const QString& zip) { zipFileName = zip; loop.quit(); });
    connect(&build, &ZelBuild::processFailed, &loop, [&](const QString& message) {
        error = message;
        loop.quit();
    });
    build.startProcess(scratch.path(), project.fileName(), files);
    loop.exec();
    if (!error.isEmpty())
        return failure(ExitPacking, error);
    m_console.info(QStringLiteral("packed %1 (%2)").arg(QFileInfo(zipFileName).fileName(),
                                                         humanSize(QFileInfo(zipFileName).size())));
    return ExitOk;
}

int Session::upload(const QString& uploadUrl, const QString& zipFileName, QString& projectId)
{
    const int id = nextId();
    m_client->sendZipToRemoteCompiler(id, uploadUrl, zipFileName);
    const Answer answer = await(id, Progress::Upload);
    if (answer.errorCode == Error::FileOpen)
        return failure(ExitPacking, QStringLiteral("cannot open the archive %1").arg(zipFileName));
    if (answer.errorCode == Error::Network)
        return transportFailure(answer, QStringLiteral("build service"));
    m_console.progressDone(QStringLiteral("uploaded"), QFileInfo(zipFileName).size());
    QString log;
    QString status;
    m_client->parsePostFileReply(answer.message, projectId, log, status);
    if (answer.status != 200 || projectId.isEmpty())
        return failure(ExitBuildFailed, QStringLiteral("the build service refused the upload (HTTP %1): %2")
                                            .arg(answer.status)
                                            .arg(log.isEmpty() ? status : log));
    m_result.insert(QStringLiteral("project"), projectId);
    return ExitOk;
}

int Session::waitForBuild(const QString& projectId, QStringList& binaries)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QString shownLog;
    for (;;) {
        const int id = nextId();
        m_client->get(id, serviceUrl(QStringLiteral("/status?project=") + encoded(projectId)));
        const Answer answer = await(id);
        if (answer.errorCode == Error::Network)
            return transportFailure(answer, QStringLiteral("build service"));
        QString echoedId;
        QString log;
        QString status;
        m_client->parsePostFileReply(answer.message, echoedId, log, status);
        if (log.startsWith(shownLog)) {
            m_console.logLines(log.mid(shownLog.size()));
        } else {
            m_console.logLines(log);
        }
        shownLog = log;
        m_console.status(QStringLiteral("build %1: %2 (%3 s)")
                             .arg(projectId, status)
                             .arg(elapsed.elapsed() / 1000));
        m_result.insert(QStringLiteral("status"), status);
        if (status == QLatin1String("finished")) {
            m_console.finishStatus();
            const QScriptValue list = answer.value.property(QStringLiteral("results"))
                                          .property(0)
                                          .property(QStringLiteral("binaries"));
            const int count = list.property(QStringLiteral("length")).toInt32();
            for (int i = 0; i < count; ++i)
                binaries << list.property(quint32(i)).toString();
            return ExitOk;
        }
        if (status != QLatin1String("queued") && status != QLatin1String("building"))
            return failure(ExitBuildFailed, QStringLiteral("build %1 %2; the log ends with:\n%3")
                                                .arg(projectId, status, lastLines(log, kLogTailLines)));
        if (elapsed.elapsed() > qint64(m_options.buildTimeoutSec) * 1000)
            return failure(ExitBuildFailed, QStringLiteral("build %1 still %2 after %3 s")
                                                .arg(projectId, status)
                                                .arg(m_options.buildTimeoutSec));
        waitMsec(kPollIntervalMsec);
    }
}

int Session::download(const QString& projectId, const QStringList& binaries)
{
    if (!QDir().mkpath(m_options.buildsDir))
        return failure(ExitDownload, QStringLiteral("cannot create %1").arg(m_options.buildsDir));
    QJsonArray paths;
    for (const QString& name : binaries) {
        const int id = nextId();
        m_client->downloadBinary(id,
                                 serviceUrl(QStringLiteral("/download?project=") + encoded(projectId)
                                            + QStringLiteral("&file=") + encoded(name)),
                                 m_options.buildsDir);
        const Answer answer = await(id, Progress::Download);
        if (answer.errorCode == Error::Network)
            return transportFailure(answer, QStringLiteral("build service"));
        if (answer.errorCode == Error::FileSave)
            return failure(ExitDownload, QStringLiteral("cannot write %1 into %2").arg(name, m_options.buildsDir));
        if (answer.status != 200 || !answer.value.isString())
            return failure(ExitDownload, QStringLiteral("download of %1 failed (HTTP %2)").arg(name).arg(answer.status));
        const QString path = answer.value.toString();
        m_console.progressDone(QStringLiteral("downloaded %1").arg(path), QFileInfo(path).size());
        paths.append(path);
    }
    m_result.insert(QStringLiteral("binaries"), paths);
    return ExitOk;
}

int Session::runBuild()
{
    m_result.insert(QStringLiteral("command"), QStringLiteral("build"));
    QList<Target> targets;
    int status = connectAndFetchTargets(targets);
    if (status != ExitOk)
        return status;

    const Target* chosen = &targets.first();
    if (!m_options.targetKey.isEmpty()) {
        chosen = nullptr;
        for (const Target& target : qAsConst(targets)) {
            if (target.key == m_options.targetKey)
                chosen = &target;
        }
        if (!chosen)
            return failure(ExitUsage, QStringLiteral("the build service offers no target '%1'")
                                          .arg(m_options.targetKey));
    }
    m_console.info(QStringLiteral("target: %1 (%2)").arg(chosen->title, chosen->selection));
    const QString uploadUrl = serviceUrl(QStringLiteral("/upload?")) + chosen->selection;

    QString zipFileName;
    QString projectId;
    QStringList binaries;
    status = pack(uploadUrl, zipFileName);
    if (status == ExitOk)
        status = upload(uploadUrl, zipFileName, projectId);
    if (status == ExitOk)
        status = waitForBuild(projectId, binaries);
    if (status == ExitOk)
        status = download(projectId, binaries);
    if (status == ExitOk)
        m_result.insert(QStringLiteral("ok"), true);
    return status;
}

int Session::runCheck()
{
    m_result.insert(QStringLiteral("command"), QStringLiteral("check"));
    QJsonObject checks;
    auto report = [&](const QString& name, bool passed, const QString& detail) {
        m_console.info(QStringLiteral("%1: %2 (%3)")
                           .arg(name, passed ? QStringLiteral("passed") : QStringLiteral("failed"), detail));
        checks.insert(name, QJsonObject { { QStringLiteral("passed"), passed },
                                          { QStringLiteral("detail"), detail } });
        return passed;
    };
    bool allPassed = true;
    if (const int status = setUpNetwork(); status != ExitOk)
        return status;

    const QUrl service(m_options.serviceUrl);
    const quint16 port = quint16(service.port(service.scheme() == QLatin1String("http") ? 80 : 443));
    m_client->setBuildLocation(service.host(), port);
    const QString where = QStringLiteral("%1:%2").arg(service.host()).arg(port);
    allPassed &= report(QStringLiteral("probe"), m_client->isConnectedToInternet(),
                        where + QStringLiteral(" accepts connections"));

    const int id = nextId();
    m_client->get(id, serviceUrl(QStringLiteral("/properties")));
    const Answer answer = await(id);
    const QString reason = withoutQueries(answer.transportText);
    const bool proxyFailed = answer.transportError >= QNetworkReply::ProxyConnectionRefusedError
        && answer.transportError <= QNetworkReply::UnknownProxyError;
    allPassed &= report(QStringLiteral("proxy"), !proxyFailed,
                        proxyFailed ? reason : QStringLiteral("proxy: ") + m_options.proxy);
    const bool tlsFailed = answer.transportError == QNetworkReply::SslHandshakeFailedError;
    allPassed &= report(QStringLiteral("tls"), !tlsFailed && answer.status != 0,
                        tlsFailed ? reason
                                  : answer.status != 0 ? service.scheme() + QStringLiteral(" to ") + where
                                                       : reason);
    const int signInStatus = signIn();
    allPassed &= report(QStringLiteral("sign-in"), signInStatus == ExitOk,
                        signInStatus == ExitOk ? QStringLiteral("signed in as ") + m_options.user
                                               : m_result.value(QStringLiteral("error")).toString());
    m_result.insert(QStringLiteral("checks"), checks);
    m_result.insert(QStringLiteral("ok"), allPassed);
    if (allPassed)
        m_result.remove(QStringLiteral("error"));
    return allPassed ? ExitOk : (signInStatus != ExitOk ? signInStatus : ExitUnreachable);
}
