#ifndef ZEL_BUILDSERVICE_H
#define ZEL_BUILDSERVICE_H

#include "tlscertificate.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

struct SmallFileSystem;

// One HTTP exchange with the service, copied out of the reply.
struct HttpReply
{
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    qint64 elapsedMs = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    bool hasHeader(const QByteArray& name) const;
    QByteArray header(const QByteArray& name) const;
    // The value of cookie `name` from this reply's Set-Cookie header, or empty.
    QByteArray cookie(const QByteArray& name) const;
    QJsonObject json() const { return jsonObject(body); }
    // The first entry of "results" of a status or upload reply.
    QJsonObject result() const;

    static QJsonObject jsonObject(const QByteArray& bytes);
};

struct ServiceAccount
{
    QByteArray user;
    QByteArray password;
};

// The tokens of one sign-in through the portal.
struct SignInTrace
{
    QByteArray portalCookie;
    QString loginTicket;
    QByteArray ssoTicket;
    QByteArray sessionId;
    // As a client that echoes the whole Set-Cookie value would send it.
    QByteArray sessionHeader() const { return "ZELSESSION=" + sessionId + "; Path=/"; }
};

// A child process that starts with descriptors 0-2 only. Qt 5 keeps the parent's other
// descriptors open in a child, and its network layer opens sockets without close-on-exec
// in a thread of its own for a moment: a service started then would hold one of them.
class StandardDescriptorsProcess : public QProcess
{
public:
    StandardDescriptorsProcess();

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif
};

// The real zel-buildd binary (ZEL_BUILDD) on 127.0.0.1 and a free port, with a throw-away
// users file (and certificate, for HTTPS) in a folder of its own, and the HTTP calls a client
// of docs/protocol.md makes. Stopped with SIGTERM, the way a person or a script ends it.
class BuildService
{
public:
    struct Options
    {
        QList<ServiceAccount> accounts { { "alice", "c0rrect h&rse=staple%" } };
        bool https = false;
        // An existing work folder to reuse (a restart); empty gives a fresh one.
        QString workFolder;
        // The size ("8m") of a file system of its own (tmpfs, root only) mounted on the whole
        // work folder before the start, since the service unmounts what it finds below it.
        QString workDiskSize;
        QStringList arguments;
        // A program (with its arguments) that starts the service, the binary's command line
        // following: a parent of its own, or another user. Empty starts the binary itself.
        QStringList launcher;
    };

    BuildService();
    ~BuildService();
    BuildService(const BuildService&) = delete;
    BuildService& operator=(const BuildService&) = delete;

    static QString binary();
    // A users-file line made by the binary itself.
    static QByteArray userLine(const ServiceAccount& account, int iterations = 100000);

    // Empty when the service announced its port, else what went wrong (its stderr included).
    QString start(const Options& options);
    QString start() { return start(Options()); }
    QString start(const QList<ServiceAccount>& accounts, const QStringList& arguments);
    // start(), then the portal sign-in of the first account, whose session goes to
    // `sessionHeader`: empty when both went well, else what failed.
    QString startSignedIn(const Options& options, QByteArray* sessionHeader);
    QString startSignedIn(const QList<ServiceAccount>& accounts, const QStringList& arguments,
        QByteArray* sessionHeader);
    // The exit code after SIGTERM, -1 if it did not end in time or crashed.
    int stop();
    // Ends it at once with SIGKILL, as a crash or a power cut would.
    void kill();
    // The launcher's when there is one.
    qint64 processId() const { return process_.processId(); }

    int port() const { return port_; }
    QUrl url(const QString& pathAndQuery) const;
    QString workFolder() const { return workFolder_; }
    QString folder() const { return folder_.path(); }
    QString certificatePath() const { return tls_.certificatePath; }
    const TlsCertificate& certificate() const { return tls_; }
    QByteArray errors();
    QByteArray output();

    HttpReply send(const QByteArray& verb, const QString& pathAndQuery,
        const QByteArray& cookie = {}, const QByteArray& body = {},
        const QList<QPair<QByteArray, QByteArray>>& headers = {});
    // The login page; its ticket goes to `loginTicket`.
    HttpReply fetchLoginForm(QString* loginTicket);
    HttpReply authenticate(const QString& loginTicket, const QByteArray& user,
        const QByteArray& password, const QByteArray& portalCookie);
    // The whole portal sign-in; an empty session id when it failed.
    SignInTrace signIn(const ServiceAccount& account);
    SignInTrace signIn() { return signIn(options_.accounts.first()); }
    HttpReply upload(const QByteArray& sessionHeader, const QByteArray& archive,
        const QString& selection = QStringLiteral("pSet[os]=linux&pSet[qt]=5.15"));
    // Targets whose steps wait, silent, for a file the test writes into their source folder
    // (releaseBuild); the path of the targets file written into `folder`.
    static QString writeWaitingTargets(const QString& folder);
    // Lets a build of those targets go on: one still waiting in the queue, or one whose step
    // has started (see stepStarted). In between, the service moves the build's folders onto
    // a disk of the build's own, and a file written then may be left behind.
    bool releaseBuild(const QString& project) const;
    // Whether the build's first step runs: its log shows the command.
    bool stepStarted(const QString& project, const QByteArray& sessionHeader);
    // Polls /status until the build has ended or `timeoutMs` passed; the last status reply.
    HttpReply waitForBuild(
        const QString& project, const QByteArray& sessionHeader, int timeoutMs = 60000);

private:
    static Options optionsFor(const QList<ServiceAccount>& accounts, const QStringList& arguments);
    QString writeUsersFile(const QList<ServiceAccount>& accounts);

    QTemporaryDir folder_;
    // Unmounted once the service has ended.
    std::unique_ptr<SmallFileSystem> workDisk_;
    TlsCertificate tls_;
    Options options_;
    QString workFolder_;
    StandardDescriptorsProcess process_;
    int port_ = 0;
    QByteArray errors_;
    QByteArray output_;
    std::unique_ptr<QNetworkAccessManager> network_;
};

#endif // ZEL_BUILDSERVICE_H
