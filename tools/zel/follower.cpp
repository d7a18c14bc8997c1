#include "follower.h"

#include "console.h"
#include "options.h"
#include "serviceaddress.h"
#include "session.h"
#include "signin.h"

#include <zelnetworkaccessmanager.h>

#include <QRegularExpression>
#include <QTimer>

namespace {

const int kPollIntervalMsec = 1000;
// What a status request asks the service to wait at most; the service caps it too.
const int kLongestWaitSec = 20;

} // namespace

Follower::Follower(Command& command, Session& session, const QString& projectId, const QString& localRoot,
                   QObject* parent)
    : QObject(parent)
    , m_command(command)
    , m_session(session)
    , m_projectId(projectId)
    , m_localRoot(localRoot)
{
}

void Follower::start(const std::function<void(const BuildState&)>& ended)
{
    m_ended = ended;
    m_clock.start();
    poll();
}

QString Follower::localised(const QString& log) const
{
    if (m_localRoot.isEmpty())
        return log;
    // The service builds below <work folder>/<id>/src, or a workspace's
    // <work folder>/.workspaces/<user>/<key>/src, from a build folder beside
    // it; compilers name files by that path, or (through a compile cache that
    // keeps paths relative) as ../src/... from the build folder. Command
    // lines ("$ ...") stay as the service ran them.
    const QRegularExpression servicePath(
        QStringLiteral("(?<![\\w/.-])/[^\\s:'\"]*/(?:%1|\\.workspaces/[0-9a-f]+/[0-9a-f]{32})/src(?=/)")
            .arg(QRegularExpression::escape(m_projectId)));
    static const QRegularExpression relativePath(QStringLiteral("(?<![\\w/.-])(?:\\.\\./)+src(?=/)"));
    QStringList lines = log.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.startsWith(QLatin1String("$ ")))
            continue;
        line.replace(servicePath, m_localRoot);
        line.replace(relativePath, m_localRoot);
    }
    return lines.join(QLatin1Char('\n'));
}

void Follower::poll()
{
    if (m_command.isDone())
        return;
    auto* client = m_session.client();
    const QString url = statusUrl();
    m_asked.start();
    m_session.call(
        this, [client, url](int id) { client->get(id, url); }, [this](const Answer& answer) { arrived(answer); });
}

// The first request takes today's state at once; later ones ask the service
// to wait for a change of what was last seen, within half the stall limit.
QString Follower::statusUrl() const
{
    QString url = m_session.serviceUrl(QStringLiteral("/status?project=")) + percentEncoded(m_projectId);
    const int stallLimit = m_session.options().transferTimeoutSec;
    const int wait = stallLimit > 0 ? qMin(kLongestWaitSec, stallLimit / 2) : kLongestWaitSec;
    if (m_shownStatus.isEmpty() || m_seenLogEnd < 0 || wait <= 0)
        return url;
    return url
        + QStringLiteral("&wait=%1&seen=%2&after=%3").arg(wait).arg(percentEncoded(m_shownStatus)).arg(m_seenLogEnd);
}

// At once after a change; a service that answered without one, and without
// waiting, is asked again a second after the last question.
void Follower::askAgain(bool changed)
{
    const qint64 sinceAsked = m_asked.elapsed();
    if (changed || sinceAsked >= kPollIntervalMsec)
        QTimer::singleShot(0, this, &Follower::poll);
    else
        QTimer::singleShot(int(kPollIntervalMsec - sinceAsked), this, &Follower::poll);
}

bool Follower::retryLater(const Verdict& verdict, const Answer& answer)
{
    const bool silent = verdict.status == ExitUnreachable && answer.httpStatus == 0;
    const bool unavailable = answer.httpStatus == 502 || answer.httpStatus == 503 || answer.httpStatus == 504;
    if (!silent && !unavailable)
        return false;
    if (!m_silentSince.isValid())
        m_silentSince.start();
    const qint64 seconds = m_silentSince.elapsed() / 1000;
    if (pastSilenceLimit())
        return false;
    m_session.console().status(QStringLiteral("build %1: the build service does not answer (%2 s); asking again")
                                   .arg(m_projectId)
                                   .arg(seconds));
    QTimer::singleShot(kPollIntervalMsec, this, &Follower::poll);
    return true;
}

// --timeout 0 sets no limit of its own: a silent service is asked again for
// as long as the build may take.
bool Follower::pastSilenceLimit() const
{
    const Options& options = m_session.options();
    if (options.transferTimeoutSec > 0)
        return m_silentSince.elapsed() / 1000 >= options.transferTimeoutSec;
    return m_clock.elapsed() / 1000 >= options.buildTimeoutSec;
}

QString Follower::silenceLimitText() const
{
    const Options& options = m_session.options();
    return options.transferTimeoutSec > 0
        ? QStringLiteral("--timeout (%1 s)").arg(options.transferTimeoutSec)
        : QStringLiteral("--build-timeout (%1 s; --timeout 0 sets no limit of its own)")
              .arg(options.buildTimeoutSec);
}

bool Follower::signInAgain(const Answer& answer)
{
    if (answer.httpStatus != 401 || m_signedInAgain)
        return false;
    m_signedInAgain = true;
    m_session.console().status(QStringLiteral("build %1: the build service no longer knows this session (it may have "
                                              "restarted); signing in again")
                                   .arg(m_projectId));
    auto* signIn = new SignIn(m_session, this);
    signIn->start([this] { poll(); }, [this](const Verdict& verdict) { m_command.fail(verdict); });
    return true;
}

void Follower::arrived(const Answer& answer)
{
    const Verdict verdict = verdictOf(answer, { QStringLiteral("build service"),
                                                QStringLiteral("reading the state of build %1").arg(m_projectId) },
                                      m_session.options());
    if (verdict.failed()) {
        if (retryLater(verdict, answer) || signInAgain(answer))
            return;
        if (m_silentSince.isValid())
            m_command.finish(verdict.status,
                QStringLiteral("%1; the service has not answered for %2 s, past %3. "
                               "Build %4 may go on there: zel status %4 --follow picks it up again")
                    .arg(verdict.text)
                    .arg(m_silentSince.elapsed() / 1000)
                    .arg(silenceLimitText())
                    .arg(m_projectId));
        else
            m_command.fail(verdict);
        return;
    }
    m_silentSince.invalidate();
    m_signedInAgain = false;
    const BuildState state = buildStateOf(m_session, answer);
    const bool changed = state.status != m_shownStatus || state.logEnd != m_seenLogEnd;
    m_seenLogEnd = state.logEnd;
    show(state);
    if (state.hasEnded()) {
        m_session.console().finishStatus();
        m_ended(state);
        return;
    }
    const Options& options = m_session.options();
    if (m_clock.elapsed() / 1000 >= options.buildTimeoutSec) {
        m_command.finish(ExitNotEnded, QStringLiteral("build %1 still %2 after %3 s (--build-timeout); it goes on at "
                                                         "the service: zel status %1 --follow, zel download %1")
                                              .arg(m_projectId, state.status)
                                              .arg(options.buildTimeoutSec));
        return;
    }
    askAgain(changed);
}

void Follower::show(const BuildState& state)
{
    Console& console = m_session.console();
    if (m_showLog)
        console.logLines(localised(state.log.startsWith(m_shownLog) ? state.log.mid(m_shownLog.size()) : state.log));
    m_shownLog = state.log;
    // The build's own time when the service tells it; an older service's
    // builds count from when this zel began watching.
    const qint64 seconds = state.seconds >= 0 ? state.seconds : m_clock.elapsed() / 1000;
    // A live line ticks every poll; a log file gets a line per change of state.
    if (console.isInteractive() || state.status != m_shownStatus)
        console.status(QStringLiteral("build %1: %2 (%3 s)").arg(m_projectId, state.status).arg(seconds));
    m_shownStatus = state.status;
}
