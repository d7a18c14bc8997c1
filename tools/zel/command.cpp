#include "command.h"

#include "buildid.h"
#include "console.h"
#include "proxyprobe.h"
#include "serviceaddress.h"
#include "servicetext.h"
#include "session.h"
#include "signin.h"

#include <zelnetworkaccessmanager.h>

#include <QJsonArray>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QUrl>
#include <QVariantList>

Command::Command(Session& session, const QString& name, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_console(session.console())
    , m_options(session.options())
{
    m_result.insert(QStringLiteral("command"), name);
    if (!m_options.projectId.isEmpty())
        m_result.insert(QStringLiteral("project"), m_options.projectId);
}

void Command::start()
{
    begin();
}

void Command::interrupt(int signalNumber)
{
    if (m_done)
        return;
    m_session.cancel();
    m_session.removeScratch();
    const QString note = interruptedNote();
    finish(128 + signalNumber, note.isEmpty() ? QStringLiteral("interrupted; scratch files removed")
                                           : QStringLiteral("interrupted; scratch files removed; ") + note);
}

void Command::finish(int status, const QString& text)
{
    if (m_done)
        return;
    m_done = true;
    m_console.finishStatus();
    m_result.insert(QStringLiteral("ok"), status == ExitOk);
    m_result.insert(QStringLiteral("exit"), status);
    if (status != ExitOk) {
        m_console.error(text);
        m_result.insert(QStringLiteral("error"), printable(text));
    }
    m_console.result(m_result);
    emit finished(status);
}

bool Command::failed(const Answer& answer, const Purpose& purpose)
{
    const Verdict verdict = verdictOf(answer, purpose, m_options);
    if (verdict.failed())
        fail(verdict);
    return verdict.failed();
}

void Command::fail(const Verdict& verdict)
{
    if (verdict.askProxyFor.isEmpty()
        || QNetworkProxy::applicationProxy().type() == QNetworkProxy::NoProxy) {
        finish(verdict.status, verdict.text);
        return;
    }
    // Qt hides why the proxy refused; the proxy tells on a connection of its own.
    auto* probe = new ProxyProbe(m_options, this);
    probe->start(QUrl(verdict.askProxyFor), [this, verdict](const ProxyProbe::Result& result) {
        finish(verdict.status, result.passed ? verdict.text : result.detail);
    });
}

void Command::signInThen(const std::function<void()>& next)
{
    QString problem;
    if (!m_session.setUp(problem)) {
        finish(ExitUsage, problem);
        return;
    }
    m_console.step(QStringLiteral("sign-in"));
    m_console.detail(QStringLiteral("service %1, portal %2, proxy %3")
                         .arg(m_options.serviceUrl, m_options.portalUrl, m_options.proxy));
    saySigningIn();
    auto* signIn = new SignIn(m_session, this);
    signIn->start(next, [this](const Verdict& verdict) { fail(verdict); });
}

// The portal may take its time; a line says what zel waits for.
void Command::saySigningIn()
{
    m_console.status(QStringLiteral("signing in as %1…").arg(m_options.user));
}

void Command::fetchTargets(const std::function<void(const QList<Target>&)>& next)
{
    m_console.step(QStringLiteral("targets"));
    auto* client = m_session.client();
    m_session.call(
        this, [this, client](int id) { client->get(id, m_session.serviceUrl(QStringLiteral("/properties"))); },
        [this, client, next](const Answer& answer) {
            if (failed(answer, { QStringLiteral("build service"), QStringLiteral("listing the targets") }))
                return;
            static const QRegularExpression osKey(QStringLiteral("^pSet\\[os\\]=(.*)&pSet\\[qt\\]="));
            QList<Target> targets;
            for (const auto& pair : client->parsePropertiesReply(answer.message))
                targets.append({ osKey.match(pair.second).captured(1), utf8FromByteText(pair.first), pair.second });
            if (targets.isEmpty()) {
                finish(ExitProtocol, QStringLiteral("the build service offers no targets"));
                return;
            }
            m_uploadLimit = qint64(answer.value.toMap().value(QStringLiteral("uploadLimit")).toDouble());
            next(targets);
        });
}

void Command::fetchBuilds(
    const std::function<void(const QVariantList&)>& next, const std::function<void()>& unlisted)
{
    auto* client = m_session.client();
    const QString url = m_session.serviceUrl(QStringLiteral("/projects"));
    m_session.call(
        this, [client, url](int id) { client->get(id, url); },
        [this, next, unlisted](const Answer& answer) {
            if (answer.httpStatus == 404 && serviceText(answer) == QLatin1String("not found")) {
                unlisted();
                return;
            }
            if (failed(answer,
                    { QStringLiteral("build service"), QStringLiteral("listing your builds") }))
                return;
            next(answer.value.toMap().value(QStringLiteral("projects")).toList());
        });
}

void Command::signInThenFindBuild(const std::function<void()>& next)
{
    const QString given = m_options.projectId;
    m_buildId = given;
    // A whole id needs no list.
    if (isWholeBuildId(given)) {
        signInThen(next);
        return;
    }
    signInThen([this, given, next] {
        fetchBuilds(
            [this, given, next](const QVariantList& builds) {
                QStringList ids;
                for (const QVariant& build : builds)
                    ids << build.toMap().value(QStringLiteral("project")).toString();
                QString problem;
                m_buildId = matchBuildId(given, ids, m_options.user, problem);
                if (m_buildId.isEmpty()) {
                    m_buildId = given;
                    finish(ExitUsage, problem);
                    return;
                }
                m_result.insert(QStringLiteral("project"), m_buildId);
                if (m_buildId != given)
                    m_console.detail(QStringLiteral("build %1 is %2").arg(given, m_buildId));
                next();
            },
            // A service too old to list builds is asked for the argument as it is.
            next);
    });
}

BuildState Command::buildStateOf(const Answer& answer)
{
    return ::buildStateOf(m_session, answer);
}

BuildState buildStateOf(Session& session, const Answer& answer)
{
    BuildState state;
    session.client()->parsePostFileReply(answer.message, state.projectId, state.log, state.status);
    state.projectId = utf8FromByteText(state.projectId);
    state.log = utf8FromByteText(state.log);
    state.status = utf8FromByteText(state.status);
    const QVariantMap result = answer.value.toMap().value(QStringLiteral("results")).toList().value(0).toMap();
    for (const QVariant& name : result.value(QStringLiteral("binaries")).toList())
        state.binaries << name.toString();
    bool known = false;
    const qint64 logEnd = result.value(QStringLiteral("logEnd")).toLongLong(&known);
    if (known && logEnd >= 0)
        state.logEnd = logEnd;
    const qint64 seconds = result.value(QStringLiteral("seconds")).toLongLong(&known);
    if (known && seconds >= 0)
        state.seconds = seconds;
    const int ahead = result.value(QStringLiteral("ahead")).toInt(&known);
    if (known && ahead >= 0)
        state.ahead = ahead;
    return state;
}

QString BuildState::described() const
{
    return isQueued() && ahead >= 0 ? QStringLiteral("%1 (%2 ahead)").arg(status).arg(ahead)
                                    : status;
}

void Command::fetchState(const QString& projectId, const std::function<void(const BuildState&)>& next)
{
    auto* client = m_session.client();
    const QString url = m_session.serviceUrl(QStringLiteral("/status?project="))
        + percentEncoded(projectId);
    m_session.call(
        this, [client, url](int id) { client->get(id, url); },
        [this, projectId, next](const Answer& answer) {
            if (failed(answer, { QStringLiteral("build service"),
                                 QStringLiteral("reading the state of build %1").arg(projectId) }))
                return;
            next(buildStateOf(answer));
        });
}
