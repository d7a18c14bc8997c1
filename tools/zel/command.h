#ifndef ZEL_COMMAND_H
#define ZEL_COMMAND_H

#include "verdict.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

class Console;
class Session;
struct Answer;
struct Options;

// One /status or /upload reply, its texts read as UTF-8.
struct BuildState
{
    QString projectId;
    QString status;
    QString log;
    QStringList binaries;
    // Where the service's log ends (its bytes since the build began); -1 when it does not say.
    qint64 logEnd = -1;
    // How long the build has taken by the service's clock, from its acceptance; -1 when it does not
    // say.
    qint64 seconds = -1;
    // Builds the service's queue starts before this waiting one; -1 when it does not say.
    int ahead = -1;

    bool isQueued() const { return status == QLatin1String("queued"); }

    bool hasEnded() const { return !isQueued() && status != QLatin1String("building"); }
    // "queued (2 ahead)", "building".
    QString described() const;
};

BuildState buildStateOf(Session& session, const Answer& answer);

// One command as an asynchronous chain: each step starts one library call
// (through Session::call) and names the step that takes its answer; the
// chain ends in exactly one finish(), which emits finished(). Nothing waits:
// no step runs an event loop of its own.
class Command : public QObject
{
    Q_OBJECT

public:
    Command(Session& session, const QString& name, QObject* parent = nullptr);

    // Starts the chain; call it from the running event loop.
    void start();
    // Ctrl-C, SIGTERM, SIGHUP: ends requests in flight, removes scratch
    // files, exit 128 + the signal's number (130 for Ctrl-C).
    void interrupt(int signalNumber);

    // `text`: the error that ends a failed command.
    void finish(int status, const QString& text = QString());
    // A proxy failure Qt does not explain is first put to the proxy itself.
    void fail(const Verdict& verdict);
    // Finishes with the verdict when the answer is a failure; true then.
    bool failed(const Answer& answer, const Purpose& purpose);

    bool isDone() const { return m_done; }

signals:
    void finished(int status);

protected:
    struct Target
    {
        QString key;
        QString title;
        QString selection;
    };

    virtual void begin() = 0;
    BuildState buildStateOf(const Answer& answer);
    // GET /status of the project; a failure finishes the command.
    void fetchState(const QString& projectId, const std::function<void(const BuildState&)>& next);
    // Set up the network and sign in, then continue.
    void signInThen(const std::function<void()>& next);
    void saySigningIn();
    void fetchTargets(const std::function<void(const QList<Target>&)>& next);
    // GET /projects: the user's builds, newest first. A service too old to
    // list builds gets `unlisted`; any other failure finishes the command.
    void fetchBuilds(const std::function<void(const QVariantList&)>& next,
        const std::function<void()>& unlisted);
    // Set up the network, sign in and find the build the ID argument names
    // (a whole id, or a unique prefix of one of the user's builds) into
    // m_buildId, then continue.
    void signInThenFindBuild(const std::function<void()>& next);
    // What Ctrl-C leaves for the user to know, e.g. a project id.
    virtual QString interruptedNote() const { return QString(); }

    Session& m_session;
    // The largest upload the service takes, as its targets reply says; 0: not said.
    qint64 m_uploadLimit = 0;
    Console& m_console;
    const Options& m_options;
    QJsonObject m_result;
    // status, download, cancel: the build the ID argument names, once found.
    QString m_buildId;

private:
    bool m_done = false;
};

#endif // ZEL_COMMAND_H
