#ifndef ZEL_DOWNLOADER_H
#define ZEL_DOWNLOADER_H

#include <QJsonArray>
#include <QObject>
#include <QStringList>

#include <functional>

class Command;
class Session;
struct Answer;

// Makes the builds folder and proves it writable; false with the OS's reason.
bool prepareBuildsFolder(const QString& dir, QString& error);

// Downloads a finished build's files one after the other into a private
// folder inside the builds folder, checks the name the service gave each,
// and moves it into the builds folder: never over an earlier file unless
// --force, else with " (2)" before the extension. A failure finishes the
// command; done() gets the saved paths.
class Downloader : public QObject
{
    Q_OBJECT

public:
    Downloader(Command& command, Session& session, QObject* parent);

    void start(const QString& projectId, const QStringList& binaries,
               const std::function<void(const QJsonArray&)>& done);

private:
    void downloadNext();
    void arrived(const QString& name, const Answer& answer);
    bool keep(const QString& downloaded, QString& saved);
    static bool isEmptyArchive(const QString& path);
    void warnWhenEmpty(const QString& path);

    Command& m_command;
    Session& m_session;
    QString m_projectId;
    QStringList m_pending;
    QJsonArray m_saved;
    QString m_incoming;
    std::function<void(const QJsonArray&)> m_done;
    bool m_emptyResult = false;
};

#endif // ZEL_DOWNLOADER_H
