#ifndef ZEL_FOLLOWER_H
#define ZEL_FOLLOWER_H

#include "command.h"
#include "failuresummary.h"
#include "retrypacing.h"

#include <QElapsedTimer>
#include <QObject>

#include <functional>

// Follows a build's status until it ends, shows its log as it grows and a
// status line; hands the ended state on. Each request asks the service to
// wait until the state or the log changes, so the end is seen as it comes;
// a service that answers at once anyway is asked again by timer. A service that stops
// answering is asked again until --timeout has passed (with --timeout 0,
// until --build-timeout); then the command ends with the way to pick the
// build up later.
class Follower : public QObject
{
    Q_OBJECT

public:
    // localRoot: the project folder the build came from, so the service's
    // paths in the log can be shown as the user's own; empty when unknown.
    Follower(Command& command, Session& session, const QString& projectId, const QString& localRoot, QObject* parent);

    // What an earlier answer (the upload's) said: shown already, and the
    // first request waits for a change of it.
    void knowState(const BuildState& state);

    void start(const std::function<void(const BuildState&)>& ended);
    // Status lines only, no log (zel cancel waits without repeating the log).
    void hideLog() { m_showLog = false; }
    // The log with the service's source paths turned into local ones.
    QString localised(const QString& log) const;

private:
    void poll();
    QString statusUrl() const;
    void askAgain(bool changed);
    void arrived(const Answer& answer);
    void show(const BuildState& state);
    void showStatus(const BuildState& state);
    bool retryLater(const Verdict& verdict, const Answer& answer);
    // Says that a silent service answers again, with how long and how often it was asked.
    void answeredAgain();
    // How long a service silent since m_silentSince may still be asked again.
    qint64 silenceLeftMsec() const;
    QString silenceLimitText() const;
    // The service no longer knows the session (it restarted): sign in again
    // with the credentials in hand, once in a row, and ask again.
    bool signInAgain(const Answer& answer);

    Command& m_command;
    Session& m_session;
    QString m_projectId;
    QString m_localRoot;
    std::function<void(const BuildState&)> m_ended;
    QString m_shownLog;
    // The state as the status line said it, and as the service last named it.
    QString m_shownStatus;
    QString m_seenStatus;
    qint64 m_seenLogEnd = -1;
    QElapsedTimer m_clock;
    QElapsedTimer m_asked;
    QElapsedTimer m_silentSince;
    RetryPacing m_retryPacing;
    int m_retries = 0;
    bool m_showLog = true;
    bool m_signedInAgain = false;
};

#endif // ZEL_FOLLOWER_H
