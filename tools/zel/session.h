#ifndef ZEL_SESSION_H
#define ZEL_SESSION_H

#include "options.h"

#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QScriptValue>
#include <QStringList>

class Console;
class ScriptSide;

namespace ZelNameSpace {
namespace Internal {
class ZelNetworkAccessManager;
}
} // namespace ZelNameSpace

// Exit statuses of the tool, one per kind of failure.
enum ExitStatus {
    ExitOk = 0,
    ExitUsage = 2,
    ExitUnreachable = 3,
    ExitTls = 4,
    ExitSignIn = 5,
    ExitBuildFailed = 6,
    ExitPacking = 7,
    ExitDownload = 8,
    ExitProtocol = 9
};

// What one finished request left for the host, read inside its finished()
// handler and after the script side evaluated its message.
struct Answer
{
    int errorCode = 0;
    int status = 0;
    QNetworkReply::NetworkError transportError = QNetworkReply::NoError;
    QString transportText;
    QString message;
    QScriptValue value;
    QStringList fields;
};

// One remote build session through the library's public interface, step by
// step as an IDE plug-in drives it.
class Session : public QObject
{
    Q_OBJECT

public:
    Session(const Options& options, Console& console, QObject* parent = nullptr);
    ~Session() override;

    int runTargets();
    int runBuild();
    int runCheck();

    QJsonObject result() const { return m_result; }

private:
    enum class Progress { None, Upload, Download };
    struct Target
    {
        QString key;
        QString title;
        QString selection;
    };

    int setUpNetwork();
    int signIn();
    int fetchTargets(QList<Target>& targets);
    int connectAndFetchTargets(QList<Target>& targets);
    int pack(const QString& uploadUrl, QString& zipFileName);
    int upload(const QString& uploadUrl, const QString& zipFileName, QString& projectId);
    int waitForBuild(const QString& projectId, QStringList& binaries);
    int download(const QString& projectId, const QStringList& binaries);

    Answer await(int requestId, Progress progress = Progress::None);
    int nextId() { return m_nextId++; }
    int failure(int status, const QString& text);
    int transportFailure(const Answer& answer, const QString& what);
    QString serviceUrl(const QString& path) const;

    const Options& m_options;
    Console& m_console;
    ZelNameSpace::Internal::ZelNetworkAccessManager* m_client;
    ScriptSide* m_script;
    QString m_password;
    int m_nextId = 1;
    QJsonObject m_result;
};

#endif // ZEL_SESSION_H
