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

// A service that answered at once without a change is asked again so much later.
const int kPollIntervalMsec = 1000;
// A service whose every answer is news still gets no more than four requests a second.
const int kQuickestAskMsec = 250;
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

void Follower::knowState(const BuildState& state)
{
    m_shownStatus = state.described();
    m_seenStatus = state.status;
    m_shownLog = state.log;
}

void Follower::start(const std::function<void(const BuildState&)>& ended)
{
    m_ended = ended;
    // Time counts from here and not from the start of the build, so following an old build again
    // gives it the whole build timeout.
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

// A request without a known state takes today's at once; the others ask the
// service to wait for a change of what was last seen (the log's end too,
// when the service names it), within half the stall limit.
QString Follower::statusUrl() const
{
    QString url = m_session.serviceUrl(QStringLiteral("/status?project=")) + percentEncoded(m_projectId);
    const int stallLimit = m_session.options().transferTimeoutSec;
    const int wait = stallLimit > 0 ? qMin(kLongestWaitSec, stallLimit / 2) : kLongestWaitSec;
    if (m_seenStatus.isEmpty() || wait <= 0)
        return url;
    url += QStringLiteral("&wait=%1&seen=%2").arg(wait).arg(percentEncoded(m_seenStatus));
    return m_seenLogEnd < 0 ? url : url + QStringLiteral("&after=%1").arg(m_seenLogEnd);
}

// Soon after a change (the service held the question until it came); a
// service that answered without one, and without waiting, is asked again a
// second after the last question.
void Follower::askAgain(bool changed)
{
    const qint64 pause = (changed ? kQuickestAskMsec : kPollIntervalMsec) - m_asked.elapsed();
    QTimer::singleShot(int(qMax<qint64>(0, pause)), this, &Follower::poll);
}

bool Follower::retryLater(const Verdict& verdict, const Answer& answer)
{
    const bool silent = verdict.status == ExitUnreachable && answer.httpStatus == 0;
    const bool unavailable = answer.httpStatus == 502 || answer.httpStatus == 503 || answer.httpStatus == 504;
    if (!silent && !unavailable)
        return false;
    if (!m_silentSince.isValid()) {
        m_silentSince.start();
        m_retryPacing.restart();
        m_retries = 0;
    }
    const qint64 leftMsec = silenceLeftMsec();
    if (leftMsec <= 0)
        return false;
    Console& console = m_session.console();
    // A live line counts on; a log says it once, and once when it is over.
    if (m_retries == 0 || console.isInteractive())
        console.status(QStringLiteral("build %1: the build service does not answer; asking again (%2 s, up to %3)")
                           .arg(m_projectId)
                           .arg(m_silentSince.elapsed() / 1000)
                           .arg(silenceLimitText()));
    ++m_retries;
    // The last question comes as the limit ends.
    QTimer::singleShot(m_retryPacing.nextPauseMsec(leftMsec), this, &Follower::poll);
    return true;
}

void Follower::answeredAgain()
{
    if (!m_silentSince.isValid())
        return;
    m_session.console().info(QStringLiteral("build %1: the build service answers again, after %2 s and %3")
                                 .arg(m_projectId)
                                 .arg(m_silentSince.elapsed() / 1000)
                                 .arg(counted(m_retries, QStringLiteral("question"), QStringLiteral("questions"))));
    m_silentSince.invalidate();
}

// --timeout 0 sets no limit of its own: a silent service is asked again for
// as long as the build may take.
qint64 Follower::silenceLeftMsec() const
{
    const Options& options = m_session.options();
    if (options.transferTimeoutSec > 0)
        return qint64(options.transferTimeoutSec) * 1000 - m_silentSince.elapsed();
    return qint64(options.buildTimeoutSec) * 1000 - m_clock.elapsed();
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
    answeredAgain();
    m_signedInAgain = false;
    const BuildState state = buildStateOf(m_session, answer);
    const bool changed = state.status != m_seenStatus || state.logEnd != m_seenLogEnd;
    m_seenStatus = state.status;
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
    // A live line stays below the log; a log file gets a line per change of
    // state, before the log lines of a state that goes on and after those
    // of an end.
    const bool statusLine = console.isInteractive() || state.described() != m_shownStatus;
    const bool statusFirst = !console.isInteractive() && !state.hasEnded();
    if (statusLine && statusFirst)
        showStatus(state);
    if (m_showLog)
        console.logLines(localised(state.log.startsWith(m_shownLog) ? state.log.mid(m_shownLog.size()) : state.log));
    m_shownLog = state.log;
    if (statusLine && !statusFirst)
        showStatus(state);
    m_shownStatus = state.described();
}

void Follower::showStatus(const BuildState& state)
{
    // The build's own time when the service tells it; an older service's
    // builds count from when this zel began watching.
    const qint64 seconds = state.seconds >= 0 ? state.seconds : m_clock.elapsed() / 1000;
    m_session.console().status(
        QStringLiteral("build %1: %2 (%3%4 s)")
            .arg(m_projectId, state.status,
                state.isQueued() && state.ahead >= 0 ? QStringLiteral("%1 ahead, ").arg(state.ahead)
                                                     : QString())
            .arg(seconds));
}
