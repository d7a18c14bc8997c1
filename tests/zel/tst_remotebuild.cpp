#include "buildservice.h"
#include "testfiles.h"
#include "testserver.h"
#include "tinyproxy.h"
#include "tlscertificate.h"

#include <zelbuild.h>
#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>
#include <zelscript.h>

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>
#include <csignal>
#include <unistd.h>

using namespace ZelNameSpace::Internal;

namespace {

// An unset variable reads as an empty string, the same as one set to nothing, so initTestCase can
// test for both with isEmpty().
QString env(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// Returns files but no folders, in the order the iterator meets them, unsorted. The paths begin
// with dir as it was given, so an absolute dir gives absolute paths, which
// escapingArchiveIsRefused compares with the work folder as a prefix.
QStringList filesBelow(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

// Counts folders as well, so an empty scratch folder left behind shows up, which filesBelow would
// miss. NoDotAndDotDot is needed because callers expect an empty list for an empty folder.
QStringList entriesBelow(const QString& dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    return entries;
}

// What a finished zel left: its exit status and both output streams, decoded as UTF-8 by
// Zel::finish().
struct Run
{
    // Stays -1 when the process had to be killed on a timeout, and becomes -2 when it ended by a
    // crash or a signal. Both differ from the statuses the tests expect, so such a run fails its
    // comparison.
    int exitCode = -1;
    QString out;
    QString err;

    // Standard output first, then standard error, not in the order they were written. Meant for
    // checks that do not care which stream carried a text.
    QString all() const { return out + err; }
};

// zel as a child process. The test's event loop runs while it does, so a
// TestServer in this process can answer it.
class Zel
{
public:
    // Starts the process and returns at once; the caller goes on with waitForOutput() or finish().
    // With a launcher its first entry becomes the program, and the rest, the path of zel and then
    // the arguments follow: {"sh", "-c", "...", "sh"} runs sh -c ... sh ZEL ARGUMENTS.
    explicit Zel(const QStringList& arguments, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(),
                 const QStringList& launcher = QStringList())
    {
        // The leak checker's options are swapped in the child's copy of the environment, so zel
        // can run with other options than this test process has.
        if (environment.contains(QStringLiteral("ZEL_LSAN_OPTIONS")))
            environment.insert(QStringLiteral("LSAN_OPTIONS"), environment.value(QStringLiteral("ZEL_LSAN_OPTIONS")));
        m_process.setProcessEnvironment(environment);
        if (launcher.isEmpty())
            m_process.start(env("ZEL"), arguments);
        else
            m_process.start(launcher.first(), launcher.mid(1) + QStringList { env("ZEL") } + arguments);
    }

    qint64 processId() const { return m_process.processId(); }
    void kill() { m_process.kill(); }
    // Holds what waitForOutput() has collected up to now; it does not read from the process
    // itself.
    QString outputSoFar() const { return m_out; }

    // Collects both streams until the text turns up on standard output, the process ends or the
    // time is over. The closing check accepts the text on standard error too. What was read stays
    // in m_out and m_err, so finish() still returns the complete output.
    bool waitForOutput(const QString& text, int timeoutMsec = 60000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_out.contains(text) && m_process.state() != QProcess::NotRunning
               && clock.elapsed() < timeoutMsec) {
            // qWait() keeps the event loop turning, and that is what lets a FakeService in this
            // process answer. A blocking read here would leave zel waiting for a reply that this
            // same thread has to send.
            QTest::qWait(10);
            m_out += QString::fromUtf8(m_process.readAllStandardOutput());
            m_err += QString::fromUtf8(m_process.readAllStandardError());
        }
        return m_out.contains(text) || m_err.contains(text);
    }

    void interrupt(int signalNumber = SIGINT) { ::kill(pid_t(m_process.processId()), signalNumber); }

    // Waits for the end through the event loop and returns the whole output, what waitForOutput()
    // took earlier coming first. On a timeout the process is killed and the returned Run is the
    // untouched default: exit code -1 and no text.
    Run finish(int timeoutMsec = 600000)
    {
        Run run;
        // A process that ended during waitForOutput() has already sent its finished signal.
        // Waiting for another would use up the whole timeout and then count as a failure, so the
        // state is asked first.
        if (m_process.state() != QProcess::NotRunning) {
            // QProcess::finished is overloaded in Qt 5, so the two-argument form has to be named
            // for the spy to compile.
            QSignalSpy finished(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
            if (!finished.wait(timeoutMsec)) {
                m_process.kill();
                m_process.waitForFinished();
                return run;
            }
        }
        // exitCode() means something after a normal exit alone. A process ended by a signal gets
        // -2, so a test that expects 130 after Ctrl-C also proves that zel caught the signal and
        // left by itself.
        run.exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2;
        run.out = m_out + QString::fromUtf8(m_process.readAllStandardOutput());
        run.err = m_err + QString::fromUtf8(m_process.readAllStandardError());
        return run;
    }

private:
    QProcess m_process;
    // Text that waitForOutput() has already taken out of the process; finish() puts it in front of
    // the remainder.
    QString m_out;
    QString m_err;
};

// The portal sign-in and the build service as zel-buildd answers them,
// faked on a TestServer, so that a row can replace any one answer with a
// hostile one.
class FakeService
{
public:
    using Routes = QMap<QByteArray, TestServer::Handler>;

    // The default routes carry a good sign-in: /sso/login gives the form with its lt value,
    // /sso/auth redirects to /signin, and /signin sets the session cookie. /properties then offers
    // one target, linux with qt 5.15. /upload, /status and /download have no default, so they
    // answer 404 until a test routes them.
    explicit FakeService(const TlsCertificate& tls)
    {
        m_server.setTls(tls.certificate, tls.key);
        m_routes.insert("/sso/login", TestServer::replyWith(TestServer::reply(
                                          200, "<input type=\"hidden\" name=\"lt\" value=\"LT-1\">", "text/html",
                                          { { "Set-Cookie", "ZELPORTAL=p; Path=/" } })));
        // The redirect is the mark of an accepted password. The back-off row in
        // hostileService_data answers 200 with the form again instead, and zel has to tell the two
        // apart.
        m_routes.insert("/sso/auth", TestServer::replyWith(TestServer::reply(
                                         302, {}, "text/plain",
                                         { { "Set-Cookie", "ZELSSO=s; Path=/" }, { "Location", "/signin" } })));
        m_routes.insert("/signin", TestServer::replyWith(TestServer::reply(
                                       200, "{\"user\":\"demo\"}", "application/json",
                                       { { "Set-Cookie", "ZELSESSION=x; Path=/" } })));
        m_routes.insert("/properties", json(200, "{\"titles\":{\"os\":{\"linux\":\"Linux\"}},"
                                                 "\"map\":{\"os\":{\"linux\":{\"qt\":{\"5.15\":{}}}}}}"));
        // The table is searched when a request arrives, not when the handler is set, so route()
        // takes effect at any time after construction. The lambda holds this object's address, so
        // the object has to stay where it is while the server runs.
        m_server.setHandler([this](const RecordedRequest& request, QTcpSocket* socket) {
            // The query is cut off before the search: a request for /sso/auth?lt=LT-1 finds the
            // route /sso/auth. The match is on the whole path, so /wrong/sso/login finds nothing
            // and gets the 404.
            const QByteArray path = request.target.split('?').first();
            if (m_routes.contains(path))
                m_routes.value(path)(request, socket);
            else
                sendAndClose(socket, TestServer::reply(404, "{\"error\":\"not found\"}", "application/json"));
        });
    }

    // A handler that gives the same JSON answer each time it is called. The body goes out as it
    // stands, so a row can also pass text that is not JSON.
    static TestServer::Handler json(int status, const QByteArray& body)
    {
        return TestServer::replyWith(TestServer::reply(status, body, "application/json"));
    }

    // Inserting under a known path replaces the handler there, so the last call for a path wins,
    // over the defaults of the constructor too.
    void route(const QByteArray& path, const TestServer::Handler& handler) { m_routes.insert(path, handler); }
    // Counts the recorded requests for exactly this path, whatever their query. The upload tests
    // rely on a request that the headers handler took being recorded as well.
    int count(const QByteArray& path) const
    {
        int n = 0;
        for (const RecordedRequest& request : m_server.requests())
            n += request.target.split('?').first() == path ? 1 : 0;
        return n;
    }
    // The handler sees a request before the routes do. Returning true means it has taken the
    // request over, and returning false leaves it to the routes, as the handlers in the interrupt
    // and upload limit tests do.
    void setHeadersHandler(const TestServer::HeadersHandler& handler) { m_server.setHeadersHandler(handler); }
    // Without the trailing slash, so that callers can append /sso or /wrong and get no double
    // slash.
    QString url() const { return m_server.url(QString()).toString(QUrl::StripTrailingSlash); }
    bool received(const QByteArray& path) const { return count(path) > 0; }

private:
    TestServer m_server;
    Routes m_routes;
};

// A handler that never stops sending body bytes.
void sendForever(const RecordedRequest&, QTcpSocket* socket)
{
    // No Content-Length is sent, so the client cannot know where the body ends. After the opening
    // bracket come blanks, which JSON allows there, so the reply never turns into a syntax error
    // and a limit on the size has to stop it.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[");
    // The timer belongs to the socket and dies with it, so the sending ends when the client hangs
    // up.
    auto* pump = new QTimer(socket);
    QObject::connect(pump, &QTimer::timeout, socket, [socket] {
        // Tops up when less than 1 MiB is waiting, by 256 KiB at a time. A slow reader therefore
        // leaves at most about 1.25 MiB queued here instead of memory growing without end.
        if (socket->bytesToWrite() < 1024 * 1024)
            socket->write(QByteArray(256 * 1024, ' '));
    });
    pump->start(1);
}

// Root reads what permission bits deny; zel then runs without that power.
QStringList withoutReadOverride()
{
    // For an ordinary user the permission bits already work, and the empty list makes Zel start
    // the program directly.
    if (::geteuid() != 0)
        return {};
    // Capabilities removed from the bounding set cannot be regained when setpriv executes zel,
    // even by root. The closing -- ends setpriv's own options, so those of zel that follow are not
    // taken for them.
    return { QStringLiteral("setpriv"), QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search"),
             QStringLiteral("--") };
}

// Parses one JSON object a line. A line that is no JSON becomes an empty object instead of an
// error, so positions in the list still match the non-empty lines, and a test notices bad output
// by the values it misses.
QList<QJsonObject> eventsOf(const QString& out)
{
    QList<QJsonObject> events;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        events << QJsonDocument::fromJson(line.toUtf8()).object();
    return events;
}

// Builds the service's answer about the project p1 with a single result. The status and the
// binaries are pasted in as they are, so binaries must already be JSON, such as "result.zip" with
// its quotes. The log may hold any UTF-8 text, control characters included, because it is escaped
// first.
QByteArray statusReply(const QByteArray& status, const QByteArray& log, const QByteArray& binaries = "")
{
    // Qt's JSON writer works on whole documents, so the log is wrapped in an object with a key of
    // one letter and the wrapping is cut off again below.
    QByteArray escapedLog = QJsonDocument(QJsonObject { { QStringLiteral("l"), QString::fromUtf8(log) } })
                                .toJson(QJsonDocument::Compact);
    // Drops the five characters {"l": in front and the closing brace. For the log ab the document
    // {"l":"ab"} has 10 characters, and mid(5, 4) leaves "ab" with its quotes, ready to paste.
    escapedLog = escapedLog.mid(5, escapedLog.size() - 6);
    return "{\"project\":\"p1\",\"results\":[{\"status\":\"" + status + "\",\"log\":" + escapedLog
        + ",\"binaries\":[" + binaries + "]}]}";
}

// /download: a result.zip of three bytes.
TestServer::Handler resultZip()
{
    return TestServer::replyWith(TestServer::reply(200, "zip", "application/zip",
        { { "Content-Disposition", "attachment; filename=\"result.zip\"" } }));
}

// /status: build p2 failed, any other finished with result.zip.
void finishedUnlessP2(const RecordedRequest& request, QTcpSocket* socket)
{
    sendAndClose(socket,
        TestServer::reply(200,
            request.target.endsWith("p2") ? statusReply("failed", "zel-buildd: broke\n")
                                          : statusReply("finished", "built\n", "\"result.zip\""),
            "application/json"));
}

// A line of a quoted transcript as a pattern: "…" any text, ids and numbers any others.
QString transcriptPattern(const QString& line)
{
    static const QRegularExpression token(QStringLiteral("…|[0-9a-f]{32}|\\d+(?:\\.\\d+)?"));
    QString pattern;
    int from = 0;
    for (auto it = token.globalMatch(line); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        pattern += QRegularExpression::escape(line.mid(from, match.capturedStart() - from));
        const QString found = match.captured();
        pattern += found == QStringLiteral("…") ? QStringLiteral(".*")
            : found.size() == 32                ? QStringLiteral("[0-9a-f]{32}")
                                                : QStringLiteral("\\d+(?:\\.\\d+)?");
        from = match.capturedEnd();
    }
    return pattern + QRegularExpression::escape(line.mid(from));
}

// The installed completion, sourced by plain bash, on the words of a command
// line after the program (the last one is being completed): what it offers,
// one a line, in `out`. The program is this build's zel, by its path;
// `input` is what bash's standard input holds.
// The words of a command line as bash hands them to a completion: cut at
// '=' and ':' as well, each run of those a word of its own.
QStringList completionWords(const QStringList& typed)
{
    static const QRegularExpression piece(QStringLiteral("[=:]+|[^=:]+"));
    QStringList words;
    for (const QString& word : typed) {
        if (word.isEmpty())
            words << word;
        for (auto it = piece.globalMatch(word); it.hasNext();)
            words << it.next().captured();
    }
    return words;
}

Run completionOf(const QStringList& typed, const QByteArray& input = QByteArray())
{
    const QStringList line = QStringList { env("ZEL") } + typed;
    const QStringList words = completionWords(line);
    QStringList quoted;
    for (const QString& word : words)
        quoted << QLatin1Char('\'') + word + QLatin1Char('\'');
    QProcess bash;
    bash.start(QStringLiteral("bash"),
        { QStringLiteral("-c"),
            QStringLiteral("source \"$1\"; COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(%1); "
                           "COMP_CWORD=%2; _zel; printf '%s\\n' \"${COMPREPLY[@]}\"")
                .arg(quoted.join(QLatin1Char(' ')))
                .arg(words.size() - 1),
            QStringLiteral("bash"), env("ZEL_COMPLETION"), line.join(QLatin1Char(' ')) });
    bash.write(input);
    bash.closeWriteChannel();
    // The test's event loop runs meanwhile: zel may be asking a TestServer of this process.
    QSignalSpy finished(&bash, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    Run run;
    if (!finished.wait(60000))
        return run;
    run.exitCode = bash.exitCode();
    run.out = QString::fromUtf8(bash.readAllStandardOutput());
    run.err = QString::fromUtf8(bash.readAllStandardError());
    return run;
}

// What tinyproxy forwards a ".invalid" CONNECT to: answers it as a proxy
// would and relays the tunnel to one port on 127.0.0.1, whatever it names.
class TunnelRelay : public QTcpServer
{
public:
    explicit TunnelRelay(quint16 target)
        : m_target(target)
    {
        listen(QHostAddress::LocalHost);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* client = new QTcpSocket(this);
        client->setSocketDescriptor(descriptor);
        auto head = std::make_shared<QByteArray>();
        auto reading = std::make_shared<QMetaObject::Connection>();
        *reading = connect(client, &QTcpSocket::readyRead, client, [this, client, head, reading] {
            *head += client->readAll();
            if (!head->contains("\r\n\r\n"))
                return;
            disconnect(*reading);
            const QByteArray early = head->mid(head->indexOf("\r\n\r\n") + 4);
            auto* target = new QTcpSocket(client);
            connect(target, &QTcpSocket::connected, client, [client, target, early] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                target->write(early);
                connect(client, &QTcpSocket::readyRead, target,
                    [client, target] { target->write(client->readAll()); });
                connect(target, &QTcpSocket::readyRead, client,
                    [client, target] { client->write(target->readAll()); });
                connect(target, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, target, &QTcpSocket::disconnectFromHost);
            });
            target->connectToHost(QHostAddress::LocalHost, m_target);
        });
    }

private:
    quint16 m_target;
};

} // namespace

// Lets a handler travel through a test table by addColumn and QFETCH. The macro has to stand
// outside any namespace and before the first use of the type in a table.
Q_DECLARE_METATYPE(TestServer::Handler)

class tst_RemoteBuild : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void helloBuildRunsAndGreets();
    void wrongPasswordFails();
    void brokenProjectFailsWithCompilerError();
    void escapingArchiveIsRefused();
    void helpListsExitStatusesAsTheReadme();
    void bashCompletion_data();
    void bashCompletion();
    void usageErrors_data();
    void usageErrors();
    void hostileService_data();
    void hostileService();
    void interruptLeavesNothingBehind_data();
    void interruptLeavesNothingBehind();
    void interruptAtPasswordPromptRestoresEcho();
    void settingsFromEnvironmentAndConfigFile();
    void statusAndDownloadAfterZelAndTheServiceStopped();
    void packingTakesHiddenFilesAndLinksLeavesBuildFolders();
    void linkLeadingOutIsNamedBeforeUpload();
    void emptyResultWarnsAndFailsWhenStrict_data();
    void emptyResultWarnsAndFailsWhenStrict();
    void unusableFoldersFailBeforePacking_data();
    void unusableFoldersFailBeforePacking();
    void checkReportsEachPart_data();
    void checkReportsEachPart();
    void oversizedArchiveIsNamedAndSentOnce_data();
    void oversizedArchiveIsNamedAndSentOnce();
    void unreadableProjectPartsFailBeforeSending_data();
    void unreadableProjectPartsFailBeforeSending();
    void proxyCredentialsGetOneVerdict_data();
    void proxyCredentialsGetOneVerdict();
    void uploadProgressEndsAtTheArchiveAndStartedComesEarly();
    void followerAsksTheServiceToWait();
    void editedProjectSendsOnlyWhatChanged();
    void refusedDeltaIsFollowedByOneWholeUpload();
    void followerSignsInAgainAfterARestart();
    void refusalsAndEndsHaveTheirStatus_data();
    void refusalsAndEndsHaveTheirStatus();
    void unansweredStatusIsAskedAgain_data();
    void unansweredStatusIsAskedAgain();
    void failedBuildQuotesTheFirstErrorsWithLocalPaths();
    void badServiceAddressIsAUsageError_data();
    void badServiceAddressIsAUsageError();
    void unreachableServiceIsNamed_data();
    void unreachableServiceIsNamed();
    void tlsNameMismatchSaysSo();
    void settingsMistakesAreNamed();
    void excludeSaysWhatItMatched();
    void helpHelpAndAReadablePasswordFile();
    void awkwardNamesAreSaidBeforePacking_data();
    void awkwardNamesAreSaidBeforePacking();
    void emptyTmpdirCountsAsUnset();
    void packingFailureSaysWhichFileAndWhat();
    void downloadOntoAFullDiskFails();
    void buildOptionsReachTheUpload_data();
    void buildOptionsReachTheUpload();
    void followListAndCancelARunningBuild();
    void buildIdPrefixes_data();
    void buildIdPrefixes();
    void listFilters_data();
    void listFilters();
    void completionAsksZel_data();
    void completionAsksZel();
    void timeoutZeroSetsNoLimit_data();
    void timeoutZeroSetsNoLimit();
    void checkAndCommandsAgreeThroughAProxy();
    void usageErrorsComeAsJson();
    void jsonIsAllTheOutput_data();
    void jsonIsAllTheOutput();
    void configJsonGivesKeyValueAndSource();
    void completionOffersTheOptionsHelpLists();
    void manPageHoldsWhatHelpSays();
    void conventionsOnATerminal_data();
    void conventionsOnATerminal();
    void completionOnATerminal();
    void plainOutputSaysEachFactOnce_data();
    void plainOutputSaysEachFactOnce();
    void quietPrintsOnlyTheResult_data();
    void quietPrintsOnlyTheResult();
    void followerAsksNoMoreThanNeeded_data();
    void followerAsksNoMoreThanNeeded();
    void qtDebugLinesStayOutOfJson_data();
    void qtDebugLinesStayOutOfJson();
    void portalPageWithoutTicketIsNotCalledALocation();
    void readmeTranscriptIsWhatZelPrints();
    void helpNamesTheConfigurationFileZelReads();

private:
    // Both the real service and a FakeService are addressed through this, since the two share the
    // user demo, the certificate and the /sso path below the service.
    QStringList signInArguments(const QString& url, const QString& passwordFile) const;
    Run zel(const QStringList& arguments, const QString& passwordFile);
    // Put together at each call because restartService() changes m_port. An address kept from
    // before a restart points at a port that is no longer served.
    QString serviceUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    // Portal sign-in and service sign-in through the library, as the host does.
    bool signIn(ZelNetworkAccessManager& client);
    // Stops the service and starts it again on the same work folder (its port
    // changes); empty when it came back.
    QString restartService();
    // Waits for the request with this id, which must have been sent just before, and returns the
    // text of its reply. A null status pointer means that the caller does not want the HTTP code.
    QString messageOf(ZelNetworkAccessManager& client, int id, int* status = nullptr);

    // One scratch folder for the whole run, removed with the fixture. Tests that use a fixed name
    // in it find what an earlier row left there, while those with an XXXXXX template get a fresh
    // folder.
    QTemporaryDir m_dir;
    // The real service's certificate, which each FakeService on m_tls presents too, so one
    // --ca-file fits both.
    TlsCertificate m_tls;
    // A second certificate that no service here presents. Its file stands for a CA file that is
    // readable but belongs to another authority.
    TlsCertificate m_otherTls;
    QTemporaryDir m_otherTlsDir;
    BuildService m_service;
    // Kept so that restartService() can start the service with the same accounts and with https
    // again.
    BuildService::Options m_serviceOptions;
    QString m_passwordFile;
    QString m_wrongPasswordFile;
    QString m_password;
    // Read from the first start and handed back at a restart, so that the service finds its
    // earlier projects.
    QString m_workDir;
    int m_port = 0;
};

void tst_RemoteBuild::initTestCase()
{
    QVERIFY2(!env("ZEL").isEmpty() && !env("ZEL_BUILDD").isEmpty(), "run this test through ctest");
    qRegisterMetaType<QProcess::ExitStatus>();
    // zel keeps a project's workspace key in the project: the examples are
    // built from a copy, so the source tree stays as it is.
    const QString examples = m_dir.filePath(QStringLiteral("examples"));
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-R"), env("ZEL_EXAMPLES"), examples }), 0);
    qputenv("ZEL_EXAMPLES", QFile::encodeName(examples));
    m_otherTls = TlsCertificate::generate(m_otherTlsDir.path());
    QVERIFY(!m_otherTls.isNull());
    m_password = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_passwordFile = m_dir.filePath(QStringLiteral("password"));
    m_wrongPasswordFile = m_dir.filePath(QStringLiteral("wrong-password"));
    QVERIFY(writeFile(m_passwordFile, m_password.toUtf8() + '\n'));
    QVERIFY(writeFile(m_wrongPasswordFile, "not-" + m_password.toUtf8() + '\n'));
    // As a user keeps one: readable by its owner alone.
    for (const QString& file : { m_passwordFile, m_wrongPasswordFile })
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    m_serviceOptions.accounts = { { "demo", m_password.toUtf8() } };
    m_serviceOptions.https = true;
    const QString failure = m_service.start(m_serviceOptions);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    m_tls = m_service.certificate();
    m_port = m_service.port();
    m_workDir = m_service.workFolder();
    m_tls.trustByDefault();
}

QString tst_RemoteBuild::restartService()
{
    // A service that does not end with status 0 is reported as a failure and not started again,
    // because the test is about projects surviving an orderly stop.
    if (m_service.stop() != 0)
        return QStringLiteral("zel-buildd did not stop cleanly: ") + QString::fromUtf8(m_service.errors());
    // Works on a copy, so that m_serviceOptions stays as initTestCase left it and the work folder
    // is added for this start alone.
    BuildService::Options options = m_serviceOptions;
    options.workFolder = m_workDir;
    const QString failure = m_service.start(options);
    m_port = m_service.port();
    return failure;
}

void tst_RemoteBuild::cleanupTestCase()
{
    m_service.stop();
}

// The portal is the service address plus /sso. With an empty passwordFile the option is left out,
// and zel then has to ask for the password, which the two prompt tests use. Callers that want
// another --ca-file or --portal add theirs after this list, since the later option wins.
QStringList tst_RemoteBuild::signInArguments(const QString& url, const QString& passwordFile) const
{
    QStringList arguments { QStringLiteral("--service"), url, QStringLiteral("--portal"), url + QStringLiteral("/sso"),
                            QStringLiteral("--user"), QStringLiteral("demo"), QStringLiteral("--ca-file"),
                            m_tls.certificatePath };
    if (!passwordFile.isEmpty())
        arguments << QStringLiteral("--password-file") << passwordFile;
    return arguments;
}

// Runs zel against the real service and waits for its end. The address is made at this moment, so
// it is right after a restart too.
Run tst_RemoteBuild::zel(const QStringList& arguments, const QString& passwordFile)
{
    return Zel(arguments + signInArguments(serviceUrl(), passwordFile)).finish();
}

// The whole path with nothing faked: pack, upload, build, download, then unpack the result and run
// the program in it.
void tst_RemoteBuild::helloBuildRunsAndGreets()
{
    const QString builds = m_dir.filePath(QStringLiteral("builds"));
    const Run run = zel({ QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                          QStringLiteral("--builds"), builds },
                        m_passwordFile);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    const QStringList archives = QDir(builds).entryList({ QStringLiteral("hello-*.zip") });
    QCOMPARE(archives.size(), 1);
    // The same list without a name filter: anything beside the archive, such as a hidden partial
    // download, makes the two differ.
    QCOMPARE(QDir(builds).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), archives);

    const QString unpacked = m_dir.filePath(QStringLiteral("hello"));
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), { QStringLiteral("-q"), QStringLiteral("-o"),
                                           QDir(builds).filePath(archives.first()),
                                           QStringLiteral("-d"), unpacked });
    QVERIFY(unzip.waitForFinished(60000));
    QCOMPARE(unzip.exitCode(), 0);
    QProcess hello;
    // The unpacked file is started directly, so the archive has to keep its execute permission as
    // well as its contents.
    hello.start(unpacked + QStringLiteral("/bin/hello"), QStringList());
    QVERIFY(hello.waitForFinished(30000));
    QCOMPARE(hello.exitCode(), 0);
    QVERIFY(hello.readAllStandardOutput().startsWith("Hello from a remote build"));
}

// Signs in with a password the service does not know, which has to end with status 5 and a text
// that blames the name or the password.
void tst_RemoteBuild::wrongPasswordFails()
{
    const Run run = zel({ QStringLiteral("targets") }, m_wrongPasswordFile);
    QCOMPARE(run.exitCode, 5);
    QVERIFY2(run.err.contains(QStringLiteral("wrong user name or password")), qPrintable(run.err));
    // The wrong password is "not-" followed by the right one, so searching for the right one finds
    // either of them in the output.
    QVERIFY(!run.err.contains(m_password) && !run.out.contains(m_password));
}

void tst_RemoteBuild::brokenProjectFailsWithCompilerError()
{
    const Run run = zel({ QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/broken"),
                          QStringLiteral("--builds"), m_dir.filePath(QStringLiteral("broken-builds")) },
                        m_passwordFile);
    QCOMPARE(run.exitCode, 6);
    QVERIFY2(run.err.contains(QStringLiteral(" failed")), qPrintable(run.err));
    // The compiler's line, with the path of the file on this machine.
    const QString local = QDir(env("ZEL_EXAMPLES") + QStringLiteral("/broken/main.cpp")).absolutePath();
    // The dot does not match a line break and $ matches at a line's end here, so the capture is
    // exactly the first line below the heading. If the heading is missing, the capture is empty
    // and the checks after it fail.
    static const QRegularExpression errorLine(QStringLiteral("the first errors:\n(.*)$"), QRegularExpression::MultilineOption);
    const QString first = errorLine.match(run.err).captured(1);
    QVERIFY2(first.startsWith(local + QLatin1Char(':')) && first.contains(QStringLiteral("error:"))
                 && first.contains(QStringLiteral("undeclared_name_in_broken_example")),
             qPrintable(run.err));
}

// The spy and the slot are connected after the request was sent. That works because nothing is
// delivered until wait() turns the event loop, so this must be called before anything else does.
// If no reply comes within 30 seconds the message is empty and the status keeps the caller's
// value.
QString tst_RemoteBuild::messageOf(ZelNetworkAccessManager& client, int id, int* status)
{
    QString message;
    ZelNetworkRequestBase* request = client.requestById(id);
    QSignalSpy finished(request, &ZelNetworkRequestBase::finished);
    connect(request, &ZelNetworkRequestBase::finished, this, [&] {
        message = request->response()->message();
        if (status)
            *status = request->response()->m_code;
    });
    finished.wait(30000);
    return message;
}

// Three requests in a fixed order, each needing something from the one before: the login form
// gives the lt value and the portal's cookie, the authentication turns these into a redirect with
// another cookie, and the service sign-in takes that cookie. The ids 1 to 3 are used up here, so
// the caller goes on with 4.
bool tst_RemoteBuild::signIn(ZelNetworkAccessManager& client)
{
    ZelScriptEngine script;
    client.ssoFormTalvor(1, serviceUrl() + QStringLiteral("/sso/login"));
    // The reply is a script whose value is one string with its parts separated by three colons.
    // value() gives an empty string for a missing part, so a broken reply ends in a failed sign-in
    // and not in an access beyond the list.
    const QStringList form = script.evaluate(messageOf(client, 1)).toString().split(QStringLiteral(":::"));
    // The password goes into a query, so it is percent-encoded; a & or # in it would otherwise end
    // the value early.
    const QString auth = serviceUrl() + QStringLiteral("/sso/auth?lt=") + form.value(0)
        + QStringLiteral("&username=demo&password=")
        + QString::fromLatin1(QUrl::toPercentEncoding(m_password));
    // A cookie is sent back without its attributes: ZELPORTAL=p; Path=/ is cut at the first
    // semicolon to ZELPORTAL=p.
    client.ssoAuthTalvor(2, auth, form.value(1).section(QLatin1Char(';'), 0, 0));
    const QStringList redirect = script.evaluate(messageOf(client, 2)).toString().split(QStringLiteral(":::"));
    if (redirect.value(0) != QLatin1String("1"))
        return false;
    client.signIn(3, serviceUrl() + QStringLiteral("/signin"), redirect.value(1).section(QLatin1Char(';'), 0, 0));
    int status = 0;
    messageOf(client, 3, &status);
    // Status 200 alone is not enough, because the upload that follows needs the session cookie.
    return status == 200 && !client.m_sessionCookie.isEmpty();
}

// Entry names are the client's paths; one that climbs out with ".." must
// make the service refuse the archive and write nothing outside its work folder.
void tst_RemoteBuild::escapingArchiveIsRefused()
{
    // The library is used here instead of the zel program because the test must choose the list of
    // files itself, with a path that leaves the packed folder.
    ZelNetworkAccessManager client(nullptr);
    QVERIFY(signIn(client));

    const QString project = m_dir.filePath(QStringLiteral("escape/project"));
    // From escape/project two steps up lead to m_dir itself, one level above the folder escape
    // that is packed. Seen from escape, the file is therefore ../escaped-by-archive.txt.
    const QString escaping = project + QStringLiteral("/../../escaped-by-archive.txt");
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"), "project(e NONE)\n"));
    QVERIFY(writeFile(escaping, "outside\n"));
    // The watched folder is the parent of the work folder, so a file that lands one level too high
    // is noticed. The list made beforehand tells new files from those the service had already
    // written.
    const QString serviceDir = QFileInfo(m_workDir).absolutePath();
    const QStringList before = filesBelow(serviceDir);

    ZelBuild build(serviceUrl() + QStringLiteral("/upload?pSet[os]=linux&pSet[qt]=5.15"), nullptr);
    QSignalSpy packed(&build, &ZelBuild::processFinished);
    build.startProcess(m_dir.filePath(QStringLiteral("escape")), QStringLiteral("escape"),
                       { project + QStringLiteral("/CMakeLists.txt"), escaping });
    // The signal's two arguments go straight into the upload below, so it has to be seen before
    // packed.at(0) is read.
    QVERIFY(packed.wait(30000));
    client.sendZipToRemoteCompiler(4, packed.at(0).at(0).toString(), packed.at(0).at(1).toString());
    int status = 0;
    const QString reply = messageOf(client, 4, &status);
    QString projectId;
    QString log;
    QString buildStatus;
    client.parsePostFileReply(reply, projectId, log, buildStatus);
    // Refusal shows in three places: the HTTP status, the build status in the body, and the
    // missing project id, which would mean that a build had been set up.
    QCOMPARE(status, 400);
    QCOMPARE(buildStatus, QStringLiteral("refused"));
    QVERIFY(projectId.isEmpty());

    const QStringList outside = filesBelow(serviceDir).filter(QStringLiteral("escaped-by-archive"));
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join(QLatin1Char(' '))));
    // Files that are new since the first list must lie in the work folder. The slash added to the
    // prefix matters: without it a neighbour whose name merely begins like the work folder would
    // pass.
    for (const QString& file : filesBelow(serviceDir)) {
        if (!before.contains(file))
            QVERIFY2(file.startsWith(m_workDir + QLatin1Char('/')), qPrintable(file));
    }
}

// The README's table of exit statuses says what zel --help says.
void tst_RemoteBuild::helpListsExitStatusesAsTheReadme()
{
    const Run help = Zel({ QStringLiteral("--help") }).finish(60000);
    QCOMPARE(help.exitCode, 0);
    // A row is indented by two blanks, then comes the number, then blanks, then the text. The
    // search begins at the heading "Exit statuses:", so numbered lines further up do not count.
    static const QRegularExpression helpRow(QStringLiteral("^  (\\d+) +(.+)$"), QRegularExpression::MultilineOption);
    QStringList fromHelp;
    for (auto it = helpRow.globalMatch(help.out.mid(help.out.indexOf(QStringLiteral("Exit statuses:")))); it.hasNext();) {
        const QRegularExpressionMatch row = it.next();
        fromHelp << row.captured(1) + QLatin1Char(' ') + row.captured(2);
    }
    QFile readme(env("ZEL_README"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    // The same table in Markdown form, | number | text |. Both lists are brought to "number text"
    // so that they can be compared as they are, and the backticks go because the help text is
    // plain.
    static const QRegularExpression readmeRow(QStringLiteral("^\\| (\\d+) \\| (.+) \\|$"), QRegularExpression::MultilineOption);
    QStringList fromReadme;
    for (auto it = readmeRow.globalMatch(QString::fromUtf8(readme.readAll())); it.hasNext();) {
        const QRegularExpressionMatch row = it.next();
        fromReadme << row.captured(1) + QLatin1Char(' ') + row.captured(2).remove(QLatin1Char('`'));
    }
    // If both patterns stopped matching, two empty lists would compare equal. The lower bound of
    // ten keeps that from passing.
    QVERIFY(fromHelp.size() >= 10);
    QCOMPARE(fromReadme, fromHelp);

    const Run buildHelp = Zel({ QStringLiteral("build"), QStringLiteral("--help") }).finish(60000);
    QCOMPARE(buildHelp.exitCode, 0);
    QVERIFY2(buildHelp.out.contains(QStringLiteral("Examples:")) && buildHelp.out.contains(QStringLiteral("(default: 60)")),
             qPrintable(buildHelp.out));
    const Run version = Zel({ QStringLiteral("--version") }).finish(60000);
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(version.out.startsWith(QStringLiteral("zel ")), qPrintable(version.out));
}

void tst_RemoteBuild::bashCompletion_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("offered");

    QTest::addRow("command") << QStringList { QStringLiteral("b") } << QStringLiteral("build");
    QTest::addRow("commands after an option's value")
        << QStringList { QStringLiteral("--user"), QStringLiteral("demo"), QString() }
        << QStringLiteral("targets build check status download list cancel config help");
    QTest::addRow("commands after a service address, which bash cuts at ':'")
        << QStringList { QStringLiteral("--service"), QStringLiteral("https://127.0.0.1:8443"), QString() }
        << QStringLiteral("targets build check status download list cancel config help");
    QTest::addRow("options") << QStringList { QStringLiteral("build"), QStringLiteral("--js") }
                             << QStringLiteral("--json --json-events");
    QTest::addRow("proxy kinds") << QStringList { QStringLiteral("--proxy"), QString() } << QStringLiteral("none system");
}

// The installed completion, sourced by plain bash.
void tst_RemoteBuild::bashCompletion()
{
    QFETCH(QStringList, words);
    QFETCH(QString, offered);
    const Run run = completionOf(words);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char(' ')), offered);
}

void tst_RemoteBuild::usageErrors_data()
{
    // Each row is a command line that has to be turned down with status 2, and a piece of the
    // message that says why.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("says");

    QTest::addRow("no command") << QStringList() << QStringLiteral("no command given");
    QTest::addRow("unknown command") << QStringList { QStringLiteral("bulid") } << QStringLiteral("unknown command 'bulid'");
    QTest::addRow("argument too many") << QStringList { QStringLiteral("targets"), QStringLiteral("extra") }
                                       << QStringLiteral("targets takes no argument, not 'extra'");
    QTest::addRow("status without id") << QStringList { QStringLiteral("status") } << QStringLiteral("status needs ID");
    QTest::addRow("timeout not a number")
        << QStringList { QStringLiteral("targets"), QStringLiteral("--timeout"), QStringLiteral("abc") }
        << QStringLiteral("--timeout wants a whole number");
    QTest::addRow("build timeout not a number")
        << QStringList { QStringLiteral("build"), QStringLiteral("."), QStringLiteral("--build-timeout"), QStringLiteral("x") }
        << QStringLiteral("--build-timeout wants a whole number");
    QTest::addRow("unknown option") << QStringList { QStringLiteral("targets"), QStringLiteral("--bogus") }
                                    << QStringLiteral("bogus");
    QTest::addRow("portal in clear")
        << QStringList { QStringLiteral("targets"), QStringLiteral("--portal"), QStringLiteral("http://portal.invalid/sso") }
        << QStringLiteral("not https");
}

void tst_RemoteBuild::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);
    // Rows with a real command get a user and a password file, so that a missing user cannot be
    // the error that is reported. The empty command line and the misspelt command go without,
    // since there the command itself is what is wrong.
    const bool needsUser = !arguments.isEmpty() && !arguments.contains(QStringLiteral("bulid"));
    const Run run = Zel(arguments + (needsUser ? QStringList { QStringLiteral("--user"), QStringLiteral("demo"),
                                                               QStringLiteral("--password-file"), m_passwordFile }
                                               : QStringList()))
                        .finish(60000);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(says), qPrintable(run.err));
}

void tst_RemoteBuild::hostileService_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<TestServer::Handler>("handler");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    const QStringList targets { QStringLiteral("targets") };
    const QStringList status { QStringLiteral("status"), QStringLiteral("p1") };
    QTest::addRow("script in a JSON reply is not run")
        << QByteArray("/properties") << FakeService::json(200, "(function(){while(true){}})()") << targets
        << 9 << QStringLiteral("no JSON object");
    QTest::addRow("endless reply is cut off") << QByteArray("/properties") << TestServer::Handler(sendForever)
                                              << targets << 9 << QStringLiteral("more than 16.0 MiB");
    QTest::addRow("stalled reply names the stall")
        << QByteArray("/properties") << TestServer::replyAndStall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{")
        << (targets + QStringList { QStringLiteral("--timeout"), QStringLiteral("1") }) << 3
        << QStringLiteral("no progress for 1 s");
    QTest::addRow("file location is not followed")
        << QByteArray("/sso/auth")
        << TestServer::replyWith(TestServer::reply(302, {}, "text/plain",
                                                   { { "Set-Cookie", "ZELSSO=s" }, { "Location", "file:///etc/passwd" } }))
        << targets << 9 << QStringLiteral("zel does not follow it");
    QTest::addRow("lost session says why")
        << QByteArray("/status") << FakeService::json(401, "{\"error\":\"not signed in\"}") << status << 5
        << QStringLiteral("HTTP 401: not signed in");
    QTest::addRow("a service asking for proxy credentials is not called a proxy")
        << QByteArray("/properties") << FakeService::json(407, "{\"error\":\"proxy credentials\"}") << targets
        << 9 << QStringLiteral("asked for proxy credentials (HTTP 407) while");
    QTest::addRow("unknown project is the user's mistake")
        << QByteArray("/status") << FakeService::json(404, "{\"error\":\"unknown project\"}") << status << 2
        << QStringLiteral("knows no such build of demo");
    QTest::addRow("escape codes are not shown")
        << QByteArray("/status")
        << FakeService::json(200, statusReply("finished", "\x1b]0;owned\x07\x1b[2Jstep one\n"))
        << status << 0 << QStringLiteral("step one");
    QTest::addRow("UTF-8 log reads as UTF-8")
        << QByteArray("/status")
        << FakeService::json(200, statusReply("failed", "gr\xc3\xbc\xc3\x9f" "e.cpp: In function \xe2\x80\x98int main()\xe2\x80\x99\n"))
        << status << 6 << QStringLiteral("grüße.cpp: In function ‘int main()’");
    const QStringList download { QStringLiteral("download"), QStringLiteral("p1") };
    QTest::addRow("dot name is refused")
        << QByteArray("/download")
        << TestServer::replyWith(TestServer::reply(200, "export EVIL=1\n", "application/octet-stream",
                                                   { { "content-disposition", "attachment; filename=\".bashrc\"" } }))
        << download << 8 << QStringLiteral("named the download '.bashrc'");
    QTest::addRow("name with escape codes is refused")
        << QByteArray("/download")
        << TestServer::replyWith(TestServer::reply(200, "zip", "application/octet-stream",
                                                   { { "content-disposition", "attachment; filename=\"a\x1b[2Jb.zip\"" } }))
        << download << 8 << QStringLiteral("named the download 'a[2Jb.zip'");
    QTest::addRow("untrusted certificate points to --ca-file")
        << QByteArray("/properties") << FakeService::json(200, "{}")
        << (targets + QStringList { QStringLiteral("--ca-file"), QString() }) << 4
        << QStringLiteral("not signed by an authority zel trusts; if it uses a certificate of its own authority, pass that with --ca-file FILE");
    QTest::addRow("untrusted certificate despite --ca-file says so")
        << QByteArray("/properties") << FakeService::json(200, "{}")
        << (targets + QStringList { QStringLiteral("--ca-file"), QStringLiteral("{other-ca}") }) << 4
        << QStringLiteral("holds no certificate of the authority that signed it");
    QTest::addRow("missing --ca-file is named")
        << QByteArray("/properties") << FakeService::json(200, "{}")
        << (targets + QStringList { QStringLiteral("--ca-file"), QStringLiteral("/no/such/ca.pem") }) << 2
        << QStringLiteral("the CA file /no/such/ca.pem (--ca-file) does not exist");
    QTest::addRow("sign-in back-off is not a wrong password")
        << QByteArray("/sso/auth")
        << TestServer::replyWith(TestServer::reply(
               200, "<p class=\"error\">Too many failed sign-ins: try again in 8 seconds.</p>\n"
                    "<input type=\"hidden\" name=\"lt\" value=\"LT-2\">", "text/html"))
        << targets << 5 << QStringLiteral("did not check the password of demo: Too many failed sign-ins: try again in 8 seconds.");
    QTest::addRow("wrong path names the page that is missing")
        << QByteArray("/properties") << FakeService::json(200, "{}")
        << (targets + QStringList { QStringLiteral("--service"), QStringLiteral("{url}/wrong"), QStringLiteral("--portal"),
                                    QStringLiteral("{url}/wrong/sso") })
        << 9 << QStringLiteral("the portal has no page {url}/wrong/sso/login (HTTP 404");
    QTest::addRow("download of a running build waits")
        << QByteArray("/status") << FakeService::json(200, statusReply("building", "compiling\n"))
        << QStringList { QStringLiteral("download"), QStringLiteral("p1") } << 10
        << QStringLiteral("build p1 is still building: nothing to download yet; zel status p1 --follow");
    QTest::addRow("download of a failed build says so")
        << QByteArray("/status") << FakeService::json(200, statusReply("failed", "zel-buildd: broke\n"))
        << QStringList { QStringLiteral("download"), QStringLiteral("p1") } << 6
        << QStringLiteral("build p1 failed: there is nothing to download");
    QTest::addRow("status --json holds the log")
        << QByteArray("/status") << FakeService::json(200, statusReply("finished", "step one\n"))
        << (status + QStringList { QStringLiteral("--json") }) << 0 << QStringLiteral("\"log\":\"step one\\n\"");
    QTest::addRow("a followed build shows its own time as the service counts it")
        << QByteArray("/status")
        << FakeService::json(200, R"({"project":"p1","results":[{"status":"finished","log":"","binaries":[],"seconds":4242}]})")
        << (status + QStringList { QStringLiteral("--follow") }) << 0 << QStringLiteral("build p1: finished (4242 s)");
    QTest::addRow("targets have a header, not the selection text")
        << QByteArray("/properties") << FakeService::json(200, "{\"titles\":{\"os\":{\"linux\":\"Linux\"}},"
                                                           "\"map\":{\"os\":{\"linux\":{\"qt\":{\"5.15\":{}}}}}}")
        << targets << 0 << QStringLiteral("KEY    TITLE\nlinux  Linux\n");
    QTest::addRow("portal with a trailing slash")
        << QByteArray("/properties") << FakeService::json(200, "{\"titles\":{\"os\":{\"linux\":\"Linux\"}},"
                                                           "\"map\":{\"os\":{\"linux\":{\"qt\":{\"5.15\":{}}}}}}")
        << (targets + QStringList { QStringLiteral("--portal"), QStringLiteral("{url}/sso/"), QStringLiteral("-v") }) << 0
        << QStringLiteral("pSet[os]=linux");
}

// A service that answers with something hostile or broken: zel ends with
// the row's status and says why, shows no control character, and runs no
// script it was sent.
void tst_RemoteBuild::hostileService()
{
    QFETCH(QByteArray, path);
    QFETCH(TestServer::Handler, handler);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);

    FakeService service(m_tls);
    // zel asks for the build's status before it downloads, and goes on if the build is finished
    // and lists a file. Without this route the rows for /download would end at a 404 from /status.
    if (path == "/download")
        service.route("/status", FakeService::json(200, statusReply("finished", "", "\"result.zip\"")));
    service.route(path, handler);
    // The service's port is known from here on, so the placeholders are filled after the service
    // was made and before zel starts.
    arguments.replaceInStrings(QStringLiteral("{url}"), service.url());
    arguments.replaceInStrings(QStringLiteral("{other-ca}"), m_otherTls.certificatePath);
    says.replace(QStringLiteral("{url}"), service.url());
    const QString builds = m_dir.filePath(QStringLiteral("hostile-builds"));
    // The row's options come last, so that they win over the defaults.
    const Run run = Zel(signInArguments(service.url(), m_passwordFile)
                        + QStringList { QStringLiteral("--builds"), builds } + arguments)
                        .finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.all().contains(says), qPrintable(run.all()));
    // Holds for all rows, not just those that send control characters: neither ESC nor BEL may
    // reach the output.
    QVERIFY2(!run.all().contains(QLatin1Char('\x1b')) && !run.all().contains(QLatin1Char('\x07')),
             qPrintable(run.all()));
    // No row may leave a file behind, hidden ones and partial downloads included. A folder that
    // was not created lists as empty too, so this also holds for rows that end before zel makes
    // it.
    const QStringList kept = QDir(builds).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1Char(' '))));
}

void tst_RemoteBuild::interruptLeavesNothingBehind_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("waitFor");
    QTest::addColumn<int>("signalNumber");
    QTest::addRow("password prompt") << QStringLiteral("password") << QStringLiteral("\"step\":\"password\"") << SIGINT;
    QTest::addRow("packing") << QStringLiteral("pack") << QStringLiteral("\"step\":\"pack\"") << SIGINT;
    QTest::addRow("upload") << QStringLiteral("upload") << QStringLiteral("\"step\":\"upload\"") << SIGINT;
    QTest::addRow("build") << QStringLiteral("build") << QStringLiteral("\"step\":\"build\"") << SIGINT;
    QTest::addRow("download") << QStringLiteral("download") << QStringLiteral("\"step\":\"download\"") << SIGINT;
    // timeout(1), a cancelled CI job, a closed terminal.
    QTest::addRow("packing, SIGTERM") << QStringLiteral("pack") << QStringLiteral("\"step\":\"pack\"") << SIGTERM;
    QTest::addRow("upload, SIGTERM") << QStringLiteral("upload") << QStringLiteral("\"step\":\"upload\"") << SIGTERM;
    QTest::addRow("build, SIGHUP") << QStringLiteral("build") << QStringLiteral("\"step\":\"build\"") << SIGHUP;
    QTest::addRow("download, SIGHUP") << QStringLiteral("download") << QStringLiteral("\"step\":\"download\"") << SIGHUP;
    QTest::addRow("password prompt, SIGTERM") << QStringLiteral("password") << QStringLiteral("\"step\":\"password\"")
                                              << SIGTERM;
}

// Ctrl-C (SIGTERM, SIGHUP) in each phase: exit 130 (143, 129), no scratch file left in TMPDIR nor in the
// builds folder, and the project id when the service already has one.
void tst_RemoteBuild::interruptLeavesNothingBehind()
{
    QFETCH(QString, phase);
    QFETCH(QString, waitFor);
    QFETCH(int, signalNumber);

    QTemporaryDir tmp(m_dir.filePath(QStringLiteral("tmp-XXXXXX")));
    QTemporaryDir builds(m_dir.filePath(QStringLiteral("builds-XXXXXX")));
    QTemporaryDir project(m_dir.filePath(QStringLiteral("big-XXXXXX")));
    QVERIFY(writeFile(project.filePath(QStringLiteral("CMakeLists.txt")), "project(big NONE)\n"));
    if (phase == QLatin1String("pack") || phase == QLatin1String("upload")) {
        // Incompressible and large, so that packing and uploading take a while.
        QFile random(QStringLiteral("/dev/urandom"));
        QVERIFY(random.open(QIODevice::ReadOnly));
        for (int i = 0; i < 48; ++i)
            QVERIFY(writeFile(project.filePath(QStringLiteral("data/%1.bin").arg(i)), random.read(1024 * 1024)));
    }

    FakeService service(m_tls);
    // The upload or the download is taken and never answered; the build
    // never ends unless the download is what the row stops.
    service.setHeadersHandler([phase](const RecordedRequest& request, QTcpSocket* socket) {
        if (phase == QLatin1String("download") && request.target.startsWith("/download")) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n"
                          "content-disposition: attachment; filename=\"result.zip\"\r\n\r\npartial");
            return true;
        }
        return phase == QLatin1String("upload") && request.target.startsWith("/upload");
    });
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    service.route("/status", FakeService::json(200, phase == QLatin1String("download")
                                                        ? statusReply("finished", "", "\"result.zip\"")
                                                        : statusReply("building", "compiling\n")));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tmp.path());
    Zel zel(QStringList { QStringLiteral("build"), project.path(), QStringLiteral("--json-events"),
                          QStringLiteral("--builds"), builds.path() }
                + signInArguments(service.url(), phase == QLatin1String("password") ? QString() : m_passwordFile),
            environment);
    QVERIFY(zel.waitForOutput(waitFor));
    if (phase == QLatin1String("upload") || phase == QLatin1String("download"))
        QTRY_VERIFY_WITH_TIMEOUT(service.received("/" + phase.toLatin1()), 30000);
    zel.interrupt(signalNumber);
    const Run run = zel.finish(60000);
    QVERIFY2(run.exitCode == 128 + signalNumber, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(entriesBelow(tmp.path()).isEmpty(), qPrintable(entriesBelow(tmp.path()).join(QLatin1Char(' '))));
    QVERIFY2(entriesBelow(builds.path()).isEmpty(), qPrintable(entriesBelow(builds.path()).join(QLatin1Char(' '))));
    if (phase == QLatin1String("build"))
        QVERIFY2(run.err.contains(QStringLiteral("zel status p1")), qPrintable(run.err));
    // Sent and not answered: the service may have a build whose id zel never heard.
    if (phase == QLatin1String("upload"))
        QVERIFY2(run.err.contains(QStringLiteral("zel list shows it")), qPrintable(run.err));
}

// On a terminal the prompt turns echo off; Ctrl-C there turns it back on.
// script(1) gives zel a terminal; the shell around it reports the echo
// setting afterwards.
void tst_RemoteBuild::interruptAtPasswordPromptRestoresEcho()
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed");
    FakeService service(m_tls);
    // The command line is written into a shell script, each argument in single quotes. This holds
    // as long as no argument contains a single quote itself.
    QStringList zel { env("ZEL"), QStringLiteral("targets") };
    zel += signInArguments(service.url(), QString());
    for (QString& argument : zel)
        argument = QLatin1Char('\'') + argument + QLatin1Char('\'');
    const QString shell = m_dir.filePath(QStringLiteral("prompt.sh"));
    // The shell ignores the interrupt, since it gets Ctrl-C from the terminal as well and has to
    // live on to print zel's status and the terminal's settings.
    QVERIFY(writeFile(shell, "trap '' INT\n" + zel.join(QLatin1Char(' ')).toUtf8() + "\necho \"rc=$?\"\nstty -a\n"));
    QProcess terminal;
    terminal.start(script, { QStringLiteral("-qec"), QStringLiteral("sh ") + shell, QStringLiteral("/dev/null") });
    QString out;
    // The condition is evaluated again and again, and each time adds what has arrived since, so
    // out keeps the whole transcript. The key must not be sent before the prompt is there, or the
    // interrupt would hit zel in another state.
    QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(terminal.readAllStandardOutput())).contains(QStringLiteral("Password for demo:")), 30000);
    // The byte that Ctrl-C sends on a terminal, typed into the pseudo-terminal.
    terminal.write("\x03");
    QSignalSpy finished(&terminal, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    QVERIFY(finished.wait(30000));
    out += QString::fromUtf8(terminal.readAllStandardOutput());
    QVERIFY2(out.contains(QStringLiteral("rc=130")), qPrintable(out));
    // stty lists a setting that is off with a minus in front, as -echo, and has others such as
    // echoe and echok. Asking for white space on both sides accepts the plain word echo alone.
    static const QRegularExpression echoOn(QStringLiteral("(^|\\s)echo(\\s|$)"));
    QVERIFY2(out.contains(echoOn), qPrintable(out));
}

// --service, --user and --password-file from ZEL_* variables, then from
// zel.conf; the portal defaults to the service URL + /sso.
void tst_RemoteBuild::settingsFromEnvironmentAndConfigFile()
{
    // An empty configuration folder of its own keeps the settings of whoever runs the test out of
    // it. There is no zel.conf in it during the first run, so that run can take its values from
    // the variables alone.
    QTemporaryDir home(m_dir.filePath(QStringLiteral("config-XXXXXX")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    // The slash at the end is deliberate: the portal address is derived from this one, and the
    // sign-in has to work all the same.
    environment.insert(QStringLiteral("ZEL_SERVICE"), serviceUrl() + QLatin1Char('/'));
    environment.insert(QStringLiteral("ZEL_USER"), QStringLiteral("demo"));
    environment.insert(QStringLiteral("ZEL_PASSWORD_FILE"), m_passwordFile);
    environment.insert(QStringLiteral("ZEL_CA_FILE"), m_tls.certificatePath);
    const Run fromEnvironment = Zel({ QStringLiteral("targets") }, environment).finish(60000);
    QVERIFY2(fromEnvironment.exitCode == 0, qPrintable(fromEnvironment.all()));
    QVERIFY(fromEnvironment.out.contains(QStringLiteral("linux")));

    const QString configFile = home.filePath(QStringLiteral("zel.conf"));
    QVERIFY(writeFile(configFile, "service=" + serviceUrl().toUtf8() + "\nuser=demo\npassword-file="
                                      + m_passwordFile.toUtf8() + "\nca-file=" + m_tls.certificatePath.toUtf8() + "\n"));
    // The variables have to go before the second run, because they would supply the same values
    // and hide a file that is not read.
    for (const char* name : { "ZEL_SERVICE", "ZEL_USER", "ZEL_PASSWORD_FILE", "ZEL_CA_FILE" })
        environment.remove(QLatin1String(name));
    const Run fromFile = Zel({ QStringLiteral("targets") }, environment).finish(60000);
    QVERIFY2(fromFile.exitCode == 0, qPrintable(fromFile.all()));

    // Now the user is given twice, by the variable and in the file. The listing has to show the
    // variable's value and name the variable as its source, while the service still comes from the
    // file.
    environment.insert(QStringLiteral("ZEL_USER"), QStringLiteral("someone"));
    const Run config = Zel({ QStringLiteral("config") }, environment).finish(60000);
    QCOMPARE(config.exitCode, 0);
    QVERIFY2(config.out.contains(QStringLiteral("service = %1 (%2)").arg(serviceUrl(), configFile)), qPrintable(config.out));
    QVERIFY2(config.out.contains(QStringLiteral("portal = %1/sso (default)").arg(serviceUrl())), qPrintable(config.out));
    QVERIFY2(config.out.contains(QStringLiteral("user = someone (ZEL_USER)")), qPrintable(config.out));
}

// A build's id leads back to it from a later zel: status and download,
// with the download never overwriting an earlier one unless --force. The
// build itself reports as JSON events, one object a line.
void tst_RemoteBuild::statusAndDownloadAfterZelAndTheServiceStopped()
{
    const QString builds = m_dir.filePath(QStringLiteral("later-builds"));
    const Run build = zel({ QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                            QStringLiteral("--builds"), builds, QStringLiteral("--json-events") },
                          m_passwordFile);
    QVERIFY2(build.exitCode == 0, qPrintable(build.all()));
    QString projectId;
    QStringList steps;
    // Parses strictly, unlike eventsOf(): a line that is not JSON fails the test at once, so no
    // plain text may slip in between the events.
    for (const QString& line : build.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QJsonParseError error {};
        const QJsonObject event = QJsonDocument::fromJson(line.toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
        if (event.value(QStringLiteral("event")) == QLatin1String("step"))
            steps << event.value(QStringLiteral("step")).toString();
        if (event.value(QStringLiteral("event")) == QLatin1String("result"))
            projectId = event.value(QStringLiteral("project")).toString();
    }
    // The complete list in its order, so a step that is missing, repeated or out of place fails.
    QCOMPARE(steps, QStringList({ QStringLiteral("sign-in"), QStringLiteral("targets"), QStringLiteral("pack"),
                                  QStringLiteral("upload"), QStringLiteral("build"), QStringLiteral("download") }));
    QVERIFY(!projectId.isEmpty());

    const Run status = zel({ QStringLiteral("status"), projectId }, m_passwordFile);
    QVERIFY2(status.exitCode == 0, qPrintable(status.all()));
    QVERIFY2(status.out.contains(QStringLiteral("build %1: finished").arg(projectId)), qPrintable(status.out));

    const QStringList download { QStringLiteral("download"), projectId, QStringLiteral("--builds"), builds };
    // The build has already saved hello-linux.zip, so this download must go to a second name. The
    // next one, with --force, replaces the first file instead of adding a third.
    QCOMPARE(zel(download, m_passwordFile).exitCode, 0);
    QCOMPARE(zel(download + QStringList { QStringLiteral("--force") }, m_passwordFile).exitCode, 0);

    // The service keeps its projects across a restart too.
    const QString restarted = restartService();
    // The port is another one from here on. zel() asks serviceUrl() anew, so the calls below reach
    // the restarted service.
    QVERIFY2(restarted.isEmpty(), qPrintable(restarted));
    const Run statusLater = zel({ QStringLiteral("status"), projectId }, m_passwordFile);
    QVERIFY2(statusLater.exitCode == 0, qPrintable(statusLater.all()));
    QVERIFY2(statusLater.out.contains(QStringLiteral("build %1: finished").arg(projectId)),
             qPrintable(statusLater.out));
    QCOMPARE(zel(download + QStringList { QStringLiteral("--force") }, m_passwordFile).exitCode, 0);
    QStringList saved = QDir(builds).entryList(QDir::Files | QDir::Hidden);
    // Four downloads in all, the build's own included, leave two files: the first name,
    // overwritten twice by --force, and the one numbered (2). The blank sorts before the dot,
    // hence the order.
    QCOMPARE(saved, QStringList({ QStringLiteral("hello-linux (2).zip"), QStringLiteral("hello-linux.zip") }));
}

// Hidden files and files reached through a link inside the project are
// packed; .git, an in-source build folder, the builds folder and --exclude
// matches are not.
void tst_RemoteBuild::packingTakesHiddenFilesAndLinksLeavesBuildFolders()
{
    // The project checks its own packing on the service: file(READ) stops the configure step if a
    // wanted file is missing, and the loop stops it if an unwanted one arrived. A build that ends
    // with 0 therefore proves both.
    const QString project = m_dir.filePath(QStringLiteral("packing"));
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"),
                      "cmake_minimum_required(VERSION 3.16)\nproject(packing NONE)\n"
                      "file(READ ${CMAKE_SOURCE_DIR}/.greeting.h greeting)\n"
                      "file(READ ${CMAKE_SOURCE_DIR}/linked.txt linked)\n"
                      "foreach(unwanted build/CMakeCache.txt .git/config notes.log results/old.zip)\n"
                      "  if(EXISTS ${CMAKE_SOURCE_DIR}/${unwanted})\n"
                      "    message(FATAL_ERROR \"${unwanted} was packed\")\n"
                      "  endif()\n"
                      "endforeach()\n"
                      "install(FILES .greeting.h linked.txt DESTINATION share)\n"));
    QVERIFY(writeFile(project + QStringLiteral("/.greeting.h"), "#define GREETING 1\n"));
    QVERIFY(writeFile(project + QStringLiteral("/real/target.txt"), "linked\n"));
    // The link is relative and its target lies inside the project, so it also resolves where the
    // service unpacks it.
    QVERIFY(QFile::link(QStringLiteral("real/target.txt"), project + QStringLiteral("/linked.txt")));
    QVERIFY(writeFile(project + QStringLiteral("/build/CMakeCache.txt"), "in-source build\n"));
    QVERIFY(writeFile(project + QStringLiteral("/.git/config"), "[core]\n"));
    QVERIFY(writeFile(project + QStringLiteral("/notes.log"), "excluded\n"));
    QVERIFY(writeFile(project + QStringLiteral("/results/old.zip"), "an earlier result\n"));

    // The builds folder is put inside the project on purpose, so that an earlier result in it
    // would be sent along if zel did not leave the folder out.
    const Run run = zel({ QStringLiteral("build"), project, QStringLiteral("--exclude"), QStringLiteral("*.log"),
                          QStringLiteral("--builds"), project + QStringLiteral("/results") },
                        m_passwordFile);
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    // The four are CMakeLists.txt, .greeting.h, real/target.txt and linked.txt; the other four
    // files written above are left out.
    QVERIFY2(run.out.contains(QStringLiteral("packing 4 files of packing")), qPrintable(run.out));
}

void tst_RemoteBuild::linkLeadingOutIsNamedBeforeUpload()
{
    // The link points at the password file outside the project, the kind of file that must not be
    // sent along unnoticed. zel has to name the link and stop with status 7.
    const QString project = m_dir.filePath(QStringLiteral("leaking"));
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"), "project(leaking NONE)\n"));
    QVERIFY(QFile::link(m_passwordFile, project + QStringLiteral("/secret.txt")));
    FakeService service(m_tls);
    const Run run = Zel(QStringList { QStringLiteral("build"), project } + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QCOMPARE(run.exitCode, 7);
    QVERIFY2(run.err.contains(QStringLiteral("secret.txt")), qPrintable(run.err));
    // Neither the sign-in page nor the upload was asked for, so the project is looked through
    // before the first contact with the service.
    QVERIFY(!service.received("/sso/login") && !service.received("/upload"));
}

void tst_RemoteBuild::emptyResultWarnsAndFailsWhenStrict_data()
{
    QTest::addColumn<bool>("strict");
    QTest::addRow("warns") << false;
    QTest::addRow("fails with --strict") << true;
}

void tst_RemoteBuild::emptyResultWarnsAndFailsWhenStrict()
{
    QFETCH(bool, strict);
    const QString project = m_dir.filePath(QStringLiteral("installs-nothing"));
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"),
                      "cmake_minimum_required(VERSION 3.16)\nproject(nothing NONE)\n"));
    QStringList arguments { QStringLiteral("build"), project, QStringLiteral("--force"), QStringLiteral("--builds"),
                            m_dir.filePath(QStringLiteral("empty-builds")) };
    if (strict)
        arguments << QStringLiteral("--strict");
    const Run run = zel(arguments, m_passwordFile);
    QVERIFY2(run.exitCode == (strict ? 6 : 0), qPrintable(run.all()));
    // A warning like every other: "zel: warning:" on standard error.
    QVERIFY2(run.err.contains(QStringLiteral("zel: warning: ")) && run.err.contains(QStringLiteral("holds no files")),
             qPrintable(run.all()));
}

void tst_RemoteBuild::unusableFoldersFailBeforePacking_data()
{
    // An empty variable means that the environment stays as it is. That is for the row whose
    // trouble lies in the builds folder and not in TMPDIR.
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("builds");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    // A folder below a regular file cannot be created by anyone, root included, so this row does
    // not depend on who runs the test. The file itself is written by the test.
    const QString file = m_dir.filePath(QStringLiteral("a-file"));
    QTest::addRow("TMPDIR missing") << QStringLiteral("TMPDIR") << m_dir.filePath(QStringLiteral("no/such/tmp"))
                                    << m_dir.filePath(QStringLiteral("tmpdir-builds")) << 7
                                    << QStringLiteral("point TMPDIR at a writable folder");
    QTest::addRow("builds folder below a file") << QString() << QString() << file + QStringLiteral("/builds") << 8
                                                << QStringLiteral("cannot create the builds folder");
}

void tst_RemoteBuild::unusableFoldersFailBeforePacking()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, builds);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("a-file")), "a file\n"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!variable.isEmpty())
        environment.insert(variable, value);
    FakeService service(m_tls);
    const Run run = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                                      QStringLiteral("--builds"), builds }
                            + signInArguments(service.url(), m_passwordFile),
                        environment)
                        .finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.all()));
    QVERIFY2(run.err.contains(says), qPrintable(run.err));
    // Both mistakes have to be found before zel signs in, so that nobody waits for a build whose
    // result has no place to go.
    QVERIFY(!service.received("/sso/login"));
    // An empty temporary folder joined with /hello.zip would give this path in the root folder, so
    // it must not have appeared.
    QVERIFY(!QFile::exists(QStringLiteral("/hello.zip")));
}

void tst_RemoteBuild::checkReportsEachPart_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("proxyPassword");
    // Reached by a name only the proxy can reach; else on loopback, which
    // Qt never sends through a proxy.
    QTest::addColumn<bool>("proxied");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::addColumn<QString>("signIn");

    const QString refusing = QStringLiteral("127.0.0.1:%1").arg(TestServer::refusingUrl().port());
    QTest::addRow("all passed") << QStringLiteral("none") << QString() << false << 0
                                << QStringLiteral("tls: passed (https to 127.0.0.1")
                                << QStringLiteral("sign-in: passed");
    QTest::addRow("nothing listens at the proxy")
        << refusing << QString() << true << 3 << QStringLiteral("proxy: failed")
        << QStringLiteral("sign-in: failed");
    QTest::addRow("proxy refuses the password")
        << QStringLiteral("tinyproxy") << QStringLiteral("wrong") << true << 3
        << QStringLiteral("refused the credentials") << QStringLiteral("sign-in: failed");
    QTest::addRow("a proxy no request would use is not tried")
        << refusing << QString() << false << 0
        << QStringLiteral("proxy: passed (not used: the build service at 127.0.0.1:%1 and its "
                          "portal are on loopback")
               .arg(m_port)
        << QStringLiteral("sign-in: passed");
}

void tst_RemoteBuild::checkReportsEachPart()
{
    QFETCH(QString, proxy);
    QFETCH(QString, proxyPassword);
    QFETCH(bool, proxied);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QFETCH(QString, signIn);

    TinyProxy tinyproxy({ quint16(m_port), QStringLiteral("zel"), QStringLiteral("right") });
    QStringList arguments { QStringLiteral("check"), QStringLiteral("--proxy"), proxy };
    if (proxy == QLatin1String("tinyproxy")) {
        QVERIFY2(tinyproxy.start(), qPrintable(tinyproxy.errorString()));
        const QString passwordFile = m_dir.filePath(QStringLiteral("proxy-password"));
        QVERIFY(writeFile(passwordFile, proxyPassword.toUtf8() + '\n'));
        arguments = QStringList { QStringLiteral("check"), QStringLiteral("--proxy"),
                                  QStringLiteral("127.0.0.1:%1").arg(tinyproxy.port()), QStringLiteral("--proxy-user"),
                                  QStringLiteral("zel"), QStringLiteral("--proxy-password-file"), passwordFile };
    }
    const QString service
        = proxied ? QStringLiteral("https://origin.invalid:%1").arg(m_port) : serviceUrl();
    const Run run = Zel(arguments + signInArguments(service, m_passwordFile)).finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.all()));
    QVERIFY2(run.all().contains(says), qPrintable(run.all()));
    QVERIFY2(run.out.contains(signIn), qPrintable(run.out));
}

void tst_RemoteBuild::oversizedArchiveIsNamedAndSentOnce_data()
{
    // Tells whether /properties names the limit. If it does, zel can refuse by itself; if not, it
    // learns of the limit from the service's 413.
    QTest::addColumn<bool>("published");
    QTest::addRow("published limit: refused before sending") << true;
    QTest::addRow("413 while uploading") << false;
}

// The service refuses a body over its limit as soon as it sees the length,
// and Qt, seeing the connection close, would send it again.
void tst_RemoteBuild::oversizedArchiveIsNamedAndSentOnce()
{
    QFETCH(bool, published);
    QTemporaryDir project(m_dir.filePath(QStringLiteral("large-XXXXXX")));
    QVERIFY(writeFile(project.filePath(QStringLiteral("CMakeLists.txt")), "project(large NONE)\n"));
    QFile random(QStringLiteral("/dev/urandom"));
    QVERIFY(random.open(QIODevice::ReadOnly));
    // 8 MiB of random data do not shrink when packed, so the archive stays well above the limit of
    // 1 MiB and shows as 8.0 MiB in the message.
    QVERIFY(writeFile(project.filePath(QStringLiteral("data.bin")), random.read(8 * 1024 * 1024)));

    FakeService service(m_tls);
    // 1048576 bytes are the 1.0 MiB that the message has to quote in the row with the published
    // limit.
    service.route("/properties", FakeService::json(200, "{\"titles\":{\"os\":{\"linux\":\"Linux\"}},"
                                                        "\"map\":{\"os\":{\"linux\":{\"qt\":{\"5.15\":{}}}}}"
                                                        + QByteArray(published ? ",\"uploadLimit\":1048576" : "") + "}"));
    service.setHeadersHandler([](const RecordedRequest& request, QTcpSocket* socket) {
        if (!request.target.startsWith("/upload"))
            return false;
        // Answered at once; the rest of the body is read and dropped.
        socket->write(TestServer::reply(413, "{\"error\":\"the archive is larger than the upload limit\"}",
                                        "application/json"));
        // Reading on lets zel finish writing and get to the reply. The data is thrown away, since
        // just the fact that it was sent counts here.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        return true;
    });
    const Run run = Zel(QStringList { QStringLiteral("build"), project.path(), QStringLiteral("--builds"),
                                      m_dir.filePath(QStringLiteral("large-builds")) }
                        + signInArguments(service.url(), m_passwordFile))
                        .finish(120000);
    QVERIFY2(run.exitCode == 9, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.err.contains(QStringLiteral("exceeds the build service's upload limit")), qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral(" (8.0 MiB)")), qPrintable(run.err));
    if (published)
        QVERIFY2(run.err.contains(QStringLiteral("limit (1.0 MiB)")), qPrintable(run.err));
    // With a published limit nothing is sent. Otherwise exactly one request may arrive, so a
    // second attempt with the same archive fails the test.
    QCOMPARE(service.count("/upload"), published ? 0 : 1);
}

void tst_RemoteBuild::unreadableProjectPartsFailBeforeSending_data()
{
    // Three ways in which a part of the project cannot be packed: a folder that cannot be listed,
    // a file that cannot be read, and a link whose target does not exist.
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("says");
    QTest::addRow("folder") << QStringLiteral("hidden-folder") << QStringLiteral("cannot read hidden-folder/ (Permission denied)");
    QTest::addRow("file") << QStringLiteral("secret.h") << QStringLiteral("cannot read secret.h (Permission denied)");
    QTest::addRow("dangling link") << QStringLiteral("gone.h") << QStringLiteral("symbolic links point to nothing: gone.h (to nowhere.h)");
}

void tst_RemoteBuild::unreadableProjectPartsFailBeforeSending()
{
    QFETCH(QString, part);
    QFETCH(QString, says);
    QTemporaryDir project(m_dir.filePath(QStringLiteral("unreadable-XXXXXX")));
    QVERIFY(writeFile(project.filePath(QStringLiteral("CMakeLists.txt")), "project(u NONE)\n"));
    const QString path = project.filePath(part);
    if (part == QLatin1String("gone.h")) {
        QVERIFY(QFile::link(QStringLiteral("nowhere.h"), path));
    } else if (part == QLatin1String("secret.h")) {
        QVERIFY(writeFile(path, "int secret;\n"));
        // An empty set of permissions takes reading away from the owner too, so zel, run by the
        // same user, is denied.
        QVERIFY(QFile::setPermissions(path, {}));
    } else {
        QVERIFY(writeFile(path + QStringLiteral("/inside.h"), "int inside;\n"));
        // The file inside has to be written first; once the folder has no permissions, nothing can
        // be created in it.
        QVERIFY(QFile::setPermissions(path, {}));
    }
    FakeService service(m_tls);
    // Root would read all of this in spite of the permissions, so the launcher takes that power
    // from zel when the test runs as root.
    const Run run = Zel(QStringList { QStringLiteral("build"), project.path(), QStringLiteral("--builds"),
                                      m_dir.filePath(QStringLiteral("unreadable-builds")) }
                            + signInArguments(service.url(), m_passwordFile),
                        QProcessEnvironment::systemEnvironment(), withoutReadOverride())
                        .finish(60000);
    // Gives the permissions back before the first check that can leave the function, so that the
    // temporary folder can be removed whatever the outcome. For the dangling link the call has
    // nothing to act on, and its result is not looked at.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY2(run.exitCode == 7, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.err.contains(says), qPrintable(run.err));
    QVERIFY(!service.received("/sso/login"));
}

void tst_RemoteBuild::proxyCredentialsGetOneVerdict_data()
{
    // The column proxy picks the kind of proxy: tinyproxy starts the real program, any other text
    // leaves the little server that answers 407 to whatever it is asked.
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    const QString tinyproxy = QStringLiteral("tinyproxy");
    // squid answers wrong credentials with 407 again, as for none.
    const QString squid = QStringLiteral("always 407");
    QTest::addRow("none given") << tinyproxy << QString() << QString() << 3
                                << QStringLiteral("wants credentials while fetching the login page: give --proxy-user and --proxy-password-file");
    QTest::addRow("wrong password, 401") << tinyproxy << QStringLiteral("zel") << QStringLiteral("wrong") << 3
                                         << QStringLiteral("refused the credentials of zel (HTTP 401)");
    QTest::addRow("wrong password, 407") << squid << QStringLiteral("zel") << QStringLiteral("wrong") << 3
                                         << QStringLiteral("refused the credentials of zel while fetching the login page");
    // The user without a password is a mistake in the arguments and ends with status 2, unlike the
    // refusals by a proxy, which end with 3.
    QTest::addRow("user without a password file") << tinyproxy << QStringLiteral("zel") << QString() << 2
                                                  << QStringLiteral("zel (--proxy-user) wants a password");
}

// tinyproxy answers wrong credentials with 401, which Qt reports as a
// broken exchange with the proxy; zel asks the proxy, as zel check does.
void tst_RemoteBuild::proxyCredentialsGetOneVerdict()
{
    QFETCH(QString, proxy);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    TinyProxy tinyproxy({ quint16(m_port), QStringLiteral("zel"), QStringLiteral("right") });
    // Stands for a proxy that keeps asking for credentials, right or wrong. It speaks plain HTTP,
    // as the CONNECT request to a proxy does.
    TestServer refusing([](const RecordedRequest&, QTcpSocket* socket) {
        sendAndClose(socket, TestServer::reply(407, {}, "text/plain", { { "Proxy-Authenticate", "Basic realm=\"proxy\"" } }));
    });
    // The refusing server is the default; the port is replaced once tinyproxy has started and its
    // own is known.
    quint16 port = refusing.url().port();
    if (proxy == QLatin1String("tinyproxy")) {
        QVERIFY2(tinyproxy.start(), qPrintable(tinyproxy.errorString()));
        port = tinyproxy.port();
    }
    // A name only the proxy can reach: loopback is never proxied.
    const QString service = QStringLiteral("https://origin.invalid:%1").arg(m_port);
    QStringList arguments { QStringLiteral("targets"), QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(port) };
    if (!user.isEmpty())
        arguments << QStringLiteral("--proxy-user") << user;
    if (!password.isEmpty()) {
        // The password is part of the file's name, so files for different passwords do not
        // overwrite each other.
        const QString passwordFile = m_dir.filePath(QStringLiteral("proxy-password-") + password);
        QVERIFY(writeFile(passwordFile, password.toUtf8() + '\n'));
        arguments << QStringLiteral("--proxy-password-file") << passwordFile;
    }
    const Run run = Zel(arguments + signInArguments(service, m_passwordFile)).finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.err.contains(says), qPrintable(run.err));
}

// Reads the JSON events of a build and checks two things: the upload reports progress with a known
// total, and the event with the project id comes before the first word on the build's status.
void tst_RemoteBuild::uploadProgressEndsAtTheArchiveAndStartedComesEarly()
{
    FakeService service(m_tls);
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    service.route("/status", FakeService::json(200, statusReply("finished", "built\n")));
    const Run run = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                                      QStringLiteral("--json-events"), QStringLiteral("--builds"),
                                      m_dir.filePath(QStringLiteral("progress-builds")) }
                        + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    qint64 lastUploaded = -1;
    int startedAt = -1;
    int firstStatusAt = -1;
    const QList<QJsonObject> events = eventsOf(run.out);
    for (int i = 0; i < events.size(); ++i) {
        // Keeps the last upload count and the first position of the other two kinds. The -1 set
        // above means not seen yet.
        const QJsonObject& event = events.at(i);
        const QString kind = event.value(QStringLiteral("event")).toString();
        if (kind == QLatin1String("progress") && event.value(QStringLiteral("step")) == QLatin1String("upload")) {
            QVERIFY2(event.value(QStringLiteral("total")).toDouble() > 0, qPrintable(run.out));
            lastUploaded = qint64(event.value(QStringLiteral("done")).toDouble());
        }
        if (kind == QLatin1String("started") && startedAt < 0) {
            QCOMPARE(event.value(QStringLiteral("project")).toString(), QStringLiteral("p1"));
            startedAt = i;
        }
        if (kind == QLatin1String("status") && firstStatusAt < 0
            && event.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("build p1:")))
            firstStatusAt = i;
    }
    QVERIFY2(lastUploaded > 0, qPrintable(run.out));
    // Also proves that a status event came at all: if none did, firstStatusAt is still -1 and no
    // valid position is smaller than that.
    QVERIFY2(startedAt >= 0 && startedAt < firstStatusAt, qPrintable(run.out));
}

// A status that names its log's end is asked again at once, asking the
// service to wait for a change of that status and end; here only such a
// request learns that the build finished.
void tst_RemoteBuild::followerAsksTheServiceToWait()
{
    FakeService service(m_tls);
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    QByteArray building = statusReply("building", "compiling\n");
    building.insert(building.lastIndexOf("]}]}") + 1, ",\"logEnd\":10");
    service.route("/status", [building](const RecordedRequest& request, QTcpSocket* socket) {
        const QList<QByteArray> query = request.target.mid(request.target.indexOf('?') + 1).split('&');
        const bool waits = query.contains("wait=20") && query.contains("seen=building") && query.contains("after=10");
        sendAndClose(socket, TestServer::reply(200, waits ? statusReply("failed", "zel-buildd: it broke\n") : building,
                                               "application/json"));
    });
    const Run run = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                                      QStringLiteral("--build-timeout"), QStringLiteral("5"), QStringLiteral("--builds"),
                                      m_dir.filePath(QStringLiteral("waiting-builds")) }
                        + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QVERIFY2(run.exitCode == 6, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.all().contains(QStringLiteral("it broke")), qPrintable(run.all()));
    QCOMPARE(service.count("/status"), 2);
}

// Against zel-buildd: the first build sends the whole project into its
// workspace, the next one after an edit only the file that changed (and the
// root CMakeLists.txt, which marks the root); --clean sends everything again.
void tst_RemoteBuild::editedProjectSendsOnlyWhatChanged()
{
    const QString project = m_dir.filePath(QStringLiteral("edited-hello"));
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-R"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"), project }), 0);
    // A project of its own: no workspace key of an earlier build of the example.
    QVERIFY(QDir(project + QStringLiteral("/.zel")).removeRecursively());
    const QStringList build { QStringLiteral("build"), project, QStringLiteral("--builds"),
                              m_dir.filePath(QStringLiteral("edited-builds")), QStringLiteral("--force") };
    const Run first = zel(build, m_passwordFile);
    QVERIFY2(first.exitCode == 0, qPrintable(first.all()));
    QVERIFY2(first.all().contains(QStringLiteral("sent the whole project")), qPrintable(first.all()));
    QVERIFY(QFileInfo(project + QStringLiteral("/.zel/workspace")).isFile());

    QFile source(project + QStringLiteral("/main.cpp"));
    QVERIFY(source.open(QIODevice::Append));
    source.write("// one line more\n");
    source.close();
    const Run edited = zel(build, m_passwordFile);
    QVERIFY2(edited.exitCode == 0, qPrintable(edited.all()));
    QVERIFY2(edited.all().contains(QStringLiteral("sent 1 changed file, ")), qPrintable(edited.all()));

    const Run clean = zel(build + QStringList { QStringLiteral("--clean") }, m_passwordFile);
    QVERIFY2(clean.exitCode == 0, qPrintable(clean.all()));
    QVERIFY2(clean.all().contains(QStringLiteral("sent the whole project")), qPrintable(clean.all()));
}

// The service refuses the delta (it lost the workspace): zel sends the
// whole project into the workspace once, and the build goes on.
void tst_RemoteBuild::refusedDeltaIsFollowedByOneWholeUpload()
{
    const QString project = m_dir.filePath(QStringLiteral("refused-hello"));
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-R"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"), project }), 0);
    // A project of its own: no workspace key of an earlier build of the example.
    QVERIFY(QDir(project + QStringLiteral("/.zel")).removeRecursively());
    FakeService service(m_tls);
    service.route("/workspace", FakeService::json(200, R"({"key":"k","revision":"r1","files":[]})"));
    auto uploads = std::make_shared<QList<QByteArray>>();
    service.route("/upload", [uploads](const RecordedRequest& request, QTcpSocket* socket) {
        uploads->append(request.target);
        if (request.target.contains("&base="))
            sendAndClose(socket, TestServer::reply(409, R"({"error":"the service no longer has the workspace k"})",
                                                   "application/json"));
        else
            sendAndClose(socket, TestServer::reply(200, statusReply("queued", ""), "application/json"));
    });
    service.route("/status", FakeService::json(200, statusReply("finished", "built\n")));
    const Run run = Zel(QStringList { QStringLiteral("build"), project, QStringLiteral("--builds"),
                                      m_dir.filePath(QStringLiteral("refused-builds")) }
                        + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    QVERIFY2(run.all().contains(QStringLiteral("sending the whole project")), qPrintable(run.all()));
    QCOMPARE(uploads->size(), 2);
    QVERIFY2(uploads->at(0).contains("&workspace=") && uploads->at(0).contains("&base=r1"), uploads->at(0));
    QVERIFY2(uploads->at(1).contains("&workspace=") && !uploads->at(1).contains("&base="), uploads->at(1));
}

// A restarted service forgets the session: the follower signs in again
// with the credentials in hand and says what the service says of the build.
void tst_RemoteBuild::followerSignsInAgainAfterARestart()
{
    FakeService service(m_tls);
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    auto polls = std::make_shared<int>(0);
    service.route("/status", [polls](const RecordedRequest&, QTcpSocket* socket) {
        sendAndClose(socket, ++*polls == 1 ? TestServer::reply(401, "{\"error\":\"not signed in\"}", "application/json")
                                           : TestServer::reply(200, statusReply("failed", "zel-buildd: the service restarted\n"),
                                                               "application/json"));
    });
    const Run run = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                                      QStringLiteral("--builds"), m_dir.filePath(QStringLiteral("restart-builds")) }
                        + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QVERIFY2(run.exitCode == 6, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.err.contains(QStringLiteral("build p1 failed: the service restarted")), qPrintable(run.all()));
    QVERIFY2(!run.all().contains(QStringLiteral("run the command again")), qPrintable(run.all()));
    QCOMPARE(service.count("/sso/login"), 2);
}

void tst_RemoteBuild::refusalsAndEndsHaveTheirStatus_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::addRow("a full queue refuses") << QByteArray("/upload") << 429
        << QByteArray("too many of your builds are waiting; upload again when one has ended") << QStringList() << 6
        << QStringLiteral("refused uploading the project for now (HTTP 429: too many of your builds are waiting");
    QTest::addRow("a used-up quota refuses") << QByteArray("/upload") << 507
        << QByteArray("your disk quota is used up; finished projects are removed after the retention time")
        << QStringList() << 6 << QStringLiteral("refused uploading the project (HTTP 507: your disk quota");
    QTest::addRow("the unpacked size limit is a limit like the upload's") << QByteArray("/upload") << 400
        << QByteArray("archive refused: it unpacks to more than the size limit of 2048 MiB") << QStringList() << 9
        << QStringLiteral("refused the archive of hello: it unpacks to more than the size limit of 2048 MiB");
    QTest::addRow("a full disk is the service's") << QByteArray("/upload") << 507
        << QByteArray("the server's disk is full; try again later") << QStringList() << 9
        << QStringLiteral("failed uploading the project: its disk is full");
    QTest::addRow("the build time-out: not ended yet") << QByteArray() << 0 << QByteArray()
        << QStringList { QStringLiteral("--build-timeout"), QStringLiteral("1") } << 10
        << QStringLiteral("still building after 1 s (--build-timeout)");
    QTest::addRow("--strict with an empty result") << QByteArray("/download") << 200 << QByteArray()
        << QStringList { QStringLiteral("--strict") } << 6 << QStringLiteral("the build produced no files (--strict)");
}

// Each end has the status --help gives it: a refusal is the build's (6), a
// full disk the service's (9), a build the time-out left running has not
// ended (10); --strict saves no empty result.
void tst_RemoteBuild::refusalsAndEndsHaveTheirStatus()
{
    QFETCH(QByteArray, path);
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, error);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    FakeService service(m_tls);
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    const bool finishes = path == "/download";
    service.route("/status", FakeService::json(200, finishes ? statusReply("finished", "", "\"result.zip\"")
                                                             : statusReply("building", "compiling\n")));
    // A zip archive with no entries: its end record alone.
    const QByteArray emptyZip = QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0');
    service.route("/download", TestServer::replyWith(TestServer::reply(
                                   200, emptyZip, "application/zip",
                                   { { "Content-Disposition", "attachment; filename=\"result.zip\"" } })));
    if (!error.isEmpty())
        service.route(path, FakeService::json(httpStatus, "{\"error\":\"" + error + "\"}"));
    QTemporaryDir builds(m_dir.filePath(QStringLiteral("ends-XXXXXX")));
    const Run run = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                                      QStringLiteral("--builds"), builds.path() }
                            + options + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.all().contains(says), qPrintable(run.all()));
    QVERIFY2(entriesBelow(builds.path()).isEmpty(), qPrintable(entriesBelow(builds.path()).join(QLatin1Char(' '))));
}

void tst_RemoteBuild::unansweredStatusIsAskedAgain_data()
{
    // The rows differ in patience. 60 seconds are enough for the service to come back and report a
    // failed build, status 6; with 2 seconds zel gives up with status 3 and says how to go on
    // later.
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::addRow("service comes back") << 60 << 6 << QStringLiteral("zel-buildd: the service restarted");
    QTest::addRow("service stays away") << 2 << 3 << QStringLiteral("zel status p1 --follow picks it up again");
}

// Connections to /status are cut without an answer, as a stopped service
// does; after a while the status comes back (or never does).
void tst_RemoteBuild::unansweredStatusIsAskedAgain()
{
    QFETCH(int, timeout);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    FakeService service(m_tls);
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    // Handlers are copied when they are stored and again when FakeService looks them up, so a
    // plain counter inside the lambda would start over with each request. The shared one is the
    // same for all copies.
    auto cut = std::make_shared<int>(0);
    // The expected status doubles as the switch: 6 can come about only if the service answers in
    // the end.
    const bool comesBack = exitCode == 6;
    service.route("/status", [cut, comesBack](const RecordedRequest&, QTcpSocket* socket) {
        // Qt sends a request again once itself when the connection drops;
        // zel must see several failed polls before the answer.
        if (!comesBack || ++*cut <= 8) {
            // Drops the connection without a reply. When the service comes back, this happens to
            // the first 8 requests and the ninth gets the answer; when it stays away the counter
            // is not touched and each request is cut.
            socket->abort();
            return;
        }
        sendAndClose(socket, TestServer::reply(200, statusReply("failed", "zel-buildd: the service restarted\n"),
                                               "application/json"));
    });
    const Run run = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                                      QStringLiteral("--timeout"), QString::number(timeout), QStringLiteral("--builds"),
                                      m_dir.filePath(QStringLiteral("away-builds")) }
                        + signInArguments(service.url(), m_passwordFile))
                        .finish(120000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.all().contains(says), qPrintable(run.all()));
}

// The first error was line 27 of 88, followed by warnings and make lines.
void tst_RemoteBuild::failedBuildQuotesTheFirstErrorsWithLocalPaths()
{
    QByteArray log;
    for (int i = 1; i <= 88; ++i) {
        if (i == 27)
            log += "/var/lib/zel/work/p1/src/main.cpp:1:19: error: 'oops' was not declared in this scope\n";
        else if (i == 28)
            log += "/var/lib/zel/work/.workspaces/64656d6f/0123456789abcdef0123456789abcdef/src/main.cpp:2:1: "
                   "error: 'again' was not declared in this scope\n";
        else if (i > 60)
            log += "/var/lib/zel/work/p1/src/other.cpp:" + QByteArray::number(i) + ":1: warning: unused variable\n";
        else
            log += "[ " + QByteArray::number(i) + "%] Building CXX object\n";
    }
    log += "zel-buildd: the build step failed with exit code 2\n";
    FakeService service(m_tls);
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    service.route("/status", FakeService::json(200, statusReply("failed", log)));
    const QString hello = env("ZEL_EXAMPLES") + QStringLiteral("/hello");
    const Run run = Zel(QStringList { QStringLiteral("build"), hello, QStringLiteral("--builds"),
                                      m_dir.filePath(QStringLiteral("summary-builds")) }
                        + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QCOMPARE(run.exitCode, 6);
    // A build in a workspace names its files below the workspace's folder.
    const QString expected = QStringLiteral("the build step failed with exit code 2; the first errors:\n%1/main.cpp:1:19: "
                                            "error: 'oops' was not declared in this scope\n%1/main.cpp:2:1: error: 'again'")
                                 .arg(QDir(hello).absolutePath());
    QVERIFY2(run.err.contains(expected), qPrintable(run.err));
}

void tst_RemoteBuild::badServiceAddressIsAUsageError_data()
{
    // Addresses that can be judged without the network, each with the hint that fits the mistake.
    // The two example.com names are never looked up if zel stops where it should.
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("says");
    QTest::addRow("no scheme") << QStringLiteral("127.0.0.1:47500") << QStringLiteral("did you mean https://127.0.0.1:47500");
    QTest::addRow("empty") << QString() << QStringLiteral("--service is empty");
    QTest::addRow("port out of range") << QStringLiteral("https://127.0.0.1:70000")
                                       << QStringLiteral("the port '70000' is not a number from 1 to 65535");
    QTest::addRow("other scheme") << QStringLiteral("ftp://build.example.com") << QStringLiteral("neither https:// nor http://");
    QTest::addRow("query") << QStringLiteral("https://build.example.com/?a=b") << QStringLiteral("give the base address only");
}

void tst_RemoteBuild::badServiceAddressIsAUsageError()
{
    QFETCH(QString, service);
    QFETCH(QString, says);
    // signInArguments() is not used because it would add --portal. Here the portal is derived from
    // the broken service address.
    const Run run = Zel({ QStringLiteral("targets"), QStringLiteral("--service"), service, QStringLiteral("--user"),
                          QStringLiteral("demo"), QStringLiteral("--password-file"), m_passwordFile })
                        .finish(60000);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(says), qPrintable(run.err));
    // The derived portal address is broken in the same way, but the user never gave one, so the
    // message may not speak of it.
    QVERIFY2(!run.err.contains(QStringLiteral("portal")), qPrintable(run.err));
}

// Only --service was given: the portal is the service's own, and the text
// names the address that did not answer and the option to mend.
void tst_RemoteBuild::unreachableServiceIsNamed_data()
{
    QTest::addColumn<QStringList>("proxy");
    QTest::addRow("direct") << QStringList();
    // Qt reaches a loopback service directly: the proxy is not to blame.
    QTest::addRow("beside a proxy loopback does not use")
        << QStringList { QStringLiteral("--proxy"),
               QStringLiteral("127.0.0.1:%1").arg(TestServer::refusingUrl().port()) };
}

void tst_RemoteBuild::unreachableServiceIsNamed()
{
    QFETCH(QStringList, proxy);
    const QString nowhere = TestServer::refusingUrl(QString()).toString();
    const Run run = Zel(QStringList { QStringLiteral("targets"), QStringLiteral("--service"),
                            nowhere, QStringLiteral("--user"), QStringLiteral("demo"),
                            QStringLiteral("--password-file"), m_passwordFile }
        + proxy)
                        .finish(60000);
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(run.err.contains(QStringLiteral("at %1/sso/login is unreachable").arg(nowhere)), qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral("check --service")) && !run.err.contains(QStringLiteral("--portal")),
             qPrintable(run.err));
}

void tst_RemoteBuild::tlsNameMismatchSaysSo()
{
    QTemporaryDir dir;
    // The certificate is valid for the name elsewhere.invalid, but the server is reached as
    // 127.0.0.1. Its files lie in the local folder above, which has to exist until zel has read
    // them.
    const TlsCertificate elsewhere = TlsCertificate::generate(dir.path(), QStringLiteral("DNS:elsewhere.invalid"));
    QVERIFY(!elsewhere.isNull());
    FakeService service(elsewhere);
    // The later --ca-file replaces the one from signInArguments(). With the authority accepted,
    // the name is the one thing left that does not match.
    const Run run = Zel(QStringList { QStringLiteral("targets") } + signInArguments(service.url(), m_passwordFile)
                        + QStringList { QStringLiteral("--ca-file"), elsewhere.certificatePath })
                        .finish(60000);
    QCOMPARE(run.exitCode, 4);
    QVERIFY2(run.err.contains(QStringLiteral("its certificate is for elsewhere.invalid, not for 127.0.0.1; give --portal "
                                             "the name the certificate holds")),
             qPrintable(run.err));
}

void tst_RemoteBuild::settingsMistakesAreNamed()
{
    QTemporaryDir home(m_dir.filePath(QStringLiteral("mistakes-XXXXXX")));
    const QString configFile = home.filePath(QStringLiteral("zel.conf"));
    QVERIFY(writeFile(configFile, "# comment\nservce=https://typo.invalid\nuser demo\ntimeout=abc\nbuild-timeout=5\n"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    environment.insert(QStringLiteral("ZEL_PROXY"), QStringLiteral("bogus"));
    // config goes on after a mistake and lists the settings, marking the bad ones, but still ends
    // with status 2. The complaints about lines of the file go to standard error, the listing to
    // standard output.
    const Run config = Zel({ QStringLiteral("config") }, environment).finish(60000);
    QCOMPARE(config.exitCode, 2);
    QVERIFY2(config.err.contains(QStringLiteral("%1 line 2: unknown key 'servce'").arg(configFile)), qPrintable(config.err));
    QVERIFY2(config.err.contains(QStringLiteral("%1 line 3 is no key=value line").arg(configFile)), qPrintable(config.err));
    QVERIFY2(config.out.contains(QStringLiteral("proxy = bogus (ZEL_PROXY): bad, ZEL_PROXY wants none, system or HOST:PORT")),
             qPrintable(config.out));
    QVERIFY2(config.out.contains(QStringLiteral("timeout = abc (%1): bad, timeout= in %1 wants a whole number").arg(configFile)),
             qPrintable(config.out));
    // The line break right after the source shows that a good value gets no remark, though others
    // around it are bad.
    QVERIFY2(config.out.contains(QStringLiteral("build-timeout = 5 (%1)\n").arg(configFile)), qPrintable(config.out));

    // --timeout on the command line takes the place of the bad timeout in the file, so what is
    // left to stop this run is the proxy from the environment.
    const Run targets = Zel({ QStringLiteral("targets"), QStringLiteral("--user"), QStringLiteral("demo"),
                              QStringLiteral("--timeout"), QStringLiteral("5") },
                            environment)
                            .finish(60000);
    QCOMPARE(targets.exitCode, 2);
    QVERIFY2(targets.err.contains(QStringLiteral("ZEL_PROXY wants none, system or HOST:PORT, not 'bogus'")),
             qPrintable(targets.err));
}

void tst_RemoteBuild::excludeSaysWhatItMatched()
{
    QTemporaryDir project(m_dir.filePath(QStringLiteral("exclude-XXXXXX")));
    QVERIFY(writeFile(project.filePath(QStringLiteral("CMakeLists.txt")), "project(x NONE)\n"));
    QVERIFY(writeFile(project.filePath(QStringLiteral("data/big.bin")), "data\n"));
    QVERIFY(writeFile(project.filePath(QStringLiteral("cache/c.bin")), "cache\n"));
    QVERIFY(writeFile(project.filePath(QStringLiteral("notes.txt")), "notes\n"));
    FakeService service(m_tls);
    // Four patterns: a folder with ./ in front, a folder with a slash behind, a wildcard that also
    // fits CMakeLists.txt, and one that fits nothing. --dry-run shows the outcome without sending
    // it.
    const Run run = Zel(QStringList { QStringLiteral("build"), project.path(), QStringLiteral("--dry-run"),
                                      QStringLiteral("--exclude"), QStringLiteral("./data"), QStringLiteral("--exclude"),
                                      QStringLiteral("cache/"), QStringLiteral("--exclude"), QStringLiteral("*.txt"),
                                      QStringLiteral("--exclude"), QStringLiteral("no-such-thing") }
                        + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    // project(x NONE) and its line break are 16 bytes. CMakeLists.txt is the one file left: it
    // stays although *.txt matches it, and zel warns about that.
    QVERIFY2(run.out.contains(QStringLiteral("16 B  CMakeLists.txt\n1 file of ")), qPrintable(run.out));
    QVERIFY2(run.out.contains(QStringLiteral("would be packed; nothing was sent")), qPrintable(run.out));
    QVERIFY2(run.err.contains(QStringLiteral("--exclude 'no-such-thing' matches nothing")), qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral("--exclude matches CMakeLists.txt, which the build needs")), qPrintable(run.err));
    // Both ways to write a folder have to match; if one did not, it would be named among the
    // patterns that match nothing.
    QVERIFY2(!run.err.contains(QStringLiteral("'./data'")) && !run.err.contains(QStringLiteral("'cache/'")), qPrintable(run.err));
    QVERIFY(!service.received("/sso/login"));
}

void tst_RemoteBuild::awkwardNamesAreSaidBeforePacking_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folderLink");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::addRow("a line break, quoted") << QStringLiteral("two\nlines.txt") << false << 0
                                          << QStringLiteral("  \"two\\nlines.txt\"\n");
    QTest::addRow("a backslash, refused") << QStringLiteral("back\\slash.txt") << false << 7
                                          << QStringLiteral("the build service refuses names with a backslash: back\\slash.txt");
    QTest::addRow("a linked folder, said") << QStringLiteral("linked") << true << 0
                                           << QStringLiteral("linked is a symbolic link to a folder of the project; it is not followed");
}

// Names the listing, the service or the rules would trip over are dealt
// with in words before anything is packed.
void tst_RemoteBuild::awkwardNamesAreSaidBeforePacking()
{
    QFETCH(QString, name);
    QFETCH(bool, folderLink);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QTemporaryDir project(m_dir.filePath(QStringLiteral("names-XXXXXX")));
    QVERIFY(writeFile(project.filePath(QStringLiteral("CMakeLists.txt")), "project(x NONE)\n"));
    if (folderLink) {
        QVERIFY(writeFile(project.filePath(QStringLiteral("sub/a.txt")), "a\n"));
        QVERIFY(QFile::link(QStringLiteral("sub"), project.filePath(name)));
    } else {
        QVERIFY(writeFile(project.filePath(name), "a\n"));
    }
    const Run run = Zel({ QStringLiteral("build"), project.path(), QStringLiteral("--dry-run") }).finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.all().contains(says), qPrintable(run.all()));
    if (exitCode == 0)
        QVERIFY2(run.out.contains(QStringLiteral("2 files of ")), qPrintable(run.out));
}

// zel help help is the general help; a password file others can read is
// warned about before it is used.
void tst_RemoteBuild::helpHelpAndAReadablePasswordFile()
{
    const Run help = Zel({ QStringLiteral("help"), QStringLiteral("help") }).finish(60000);
    QVERIFY2(help.exitCode == 0 && help.out.contains(QStringLiteral("Exit statuses:")), qPrintable(help.all()));

    const QString open = m_dir.filePath(QStringLiteral("open.password"));
    QVERIFY(writeFile(open, "c0rrect h&rse=staple%\n"));
    QVERIFY(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    FakeService service(m_tls);
    const Run run = Zel(QStringList { QStringLiteral("targets") } + signInArguments(service.url(), open)).finish(60000);
    QVERIFY2(run.err.contains(QStringLiteral("zel: warning: the password file %1 can be read by other users").arg(open)),
             qPrintable(run.all()));
}

void tst_RemoteBuild::emptyTmpdirCountsAsUnset()
{
    FakeService service(m_tls);
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    service.route("/status", FakeService::json(200, statusReply("finished", "built\n")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set but empty, which differs from a folder that does not exist: that one ends with status 7
    // in unusableFoldersFailBeforePacking, this one has to build as if the variable were not
    // there.
    environment.insert(QStringLiteral("TMPDIR"), QString());
    const Run run = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                                      QStringLiteral("--builds"), m_dir.filePath(QStringLiteral("tmpdir-empty-builds")) }
                            + signInArguments(service.url(), m_passwordFile),
                        environment)
                        .finish(60000);
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
}

// The archive cannot grow past a file-size limit, as on a full TMPDIR: the
// text names the archive and what happened, not the zip library's code.
void tst_RemoteBuild::packingFailureSaysWhichFileAndWhat()
{
    QTemporaryDir project(m_dir.filePath(QStringLiteral("toolarge-XXXXXX")));
    QVERIFY(writeFile(project.filePath(QStringLiteral("CMakeLists.txt")), "project(big NONE)\n"));
    QFile random(QStringLiteral("/dev/urandom"));
    QVERIFY(random.open(QIODevice::ReadOnly));
    // 2 MiB of random data against a limit of 262144 bytes, which is 256 KiB, so the archive hits
    // the limit while it is being written.
    QVERIFY(writeFile(project.filePath(QStringLiteral("data.bin")), random.read(2 * 1024 * 1024)));
    FakeService service(m_tls);
    // The limit's signal would end zel; ignored, the write fails with EFBIG.
    const QStringList limited { QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("trap '' XFSZ; exec prlimit --fsize=262144 -- \"$@\""), QStringLiteral("sh") };
    const Run run = Zel(QStringList { QStringLiteral("build"), project.path(), QStringLiteral("--builds"),
                                      m_dir.filePath(QStringLiteral("toolarge-builds")) }
                            + signInArguments(service.url(), m_passwordFile),
                        QProcessEnvironment::systemEnvironment(), limited)
                        .finish(60000);
    QVERIFY2(run.exitCode == 7, qPrintable(QString::number(run.exitCode) + run.all()));
    const QString name = QFileInfo(project.path()).fileName();
    // The archive is named after the project folder, whose random ending consists of letters, so
    // the name can go into the pattern without escaping. The folder of the archive is left open,
    // as it depends on TMPDIR.
    static const QRegularExpression says(QStringLiteral("packing %1 failed: Zipping failed: cannot write the archive "
                                                        "/\\S*/%1\\.zip: File too large")
                                             .arg(name));
    QVERIFY2(run.err.contains(says), qPrintable(run.err));
    QVERIFY(!service.received("/upload"));
}

// A result larger than the room left, as on a disk with 4 KiB free: zel
// fails and keeps no part of it.
void tst_RemoteBuild::downloadOntoAFullDiskFails()
{
    FakeService service(m_tls);
    service.route("/status", FakeService::json(200, statusReply("finished", "", "\"result.zip\"")));
    service.route("/download",
        TestServer::replyWith(
            TestServer::reply(200, QByteArray(8 * 1024, 'z'), "application/octet-stream",
                { { "content-disposition", "attachment; filename=\"result.zip\"" } })));
    const QStringList limited { QStringLiteral("sh"), QStringLiteral("-c"),
        QStringLiteral("trap '' XFSZ; exec prlimit --fsize=4096 -- \"$@\""), QStringLiteral("sh") };
    const QString builds = m_dir.filePath(QStringLiteral("full-builds"));
    const Run run = Zel(signInArguments(service.url(), m_passwordFile)
            + QStringList { QStringLiteral("download"), QStringLiteral("p1"),
                QStringLiteral("--builds"), builds },
        QProcessEnvironment::systemEnvironment(), limited)
                        .finish(60000);
    QVERIFY2(run.exitCode == 8, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.err.contains(QStringLiteral("cannot save result.zip")), qPrintable(run.err));
    const QStringList kept
        = QDir(builds).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1Char(' '))));
}

void tst_RemoteBuild::buildOptionsReachTheUpload_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("config");
    // What the upload's query holds after the selection; empty when zel must
    // refuse before it signs in, with `says`.
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("says");

    QTest::addRow("from the options")
        << QStringList { QStringLiteral("--build-type"), QStringLiteral("Debug"),
               QStringLiteral("--cmake-option"), QStringLiteral("A=b c+d&e"),
               QStringLiteral("--cmake-option"), QStringLiteral("CMAKE_INSTALL_PREFIX=/opt/x") }
        << QByteArray()
        << QByteArray(
               "&buildType=Debug&define=A%3Db%20c%2Bd%26e&define=CMAKE_INSTALL_PREFIX%3D%2Fopt%2Fx")
        << QString();
    QTest::addRow("from zel.conf")
        << QStringList()
        << QByteArray("build-type=RelWithDebInfo\ncmake-option=X=1\ncmake-option=Y=\n")
        << QByteArray("&buildType=RelWithDebInfo&define=X%3D1&define=Y%3D") << QString();
    QTest::addRow("the options win over zel.conf")
        << QStringList { QStringLiteral("--cmake-option"), QStringLiteral("Z=3") }
        << QByteArray("cmake-option=X=1\n") << QByteArray("&define=Z%3D3") << QString();
    QTest::addRow("a name the service refuses")
        << QStringList { QStringLiteral("--cmake-option"), QStringLiteral("A-B=1") } << QByteArray()
        << QByteArray()
        << QStringLiteral("--cmake-option wants NAME=VALUE, the name letters, digits and _ only");
    QTest::addRow("a build type the service refuses")
        << QStringList() << QByteArray("build-type=Re lease\n") << QByteArray()
        << QStringLiteral("build-type= in ");
}

// The build type and CMake options reach the service as the upload's query,
// each percent-encoded, so that no value can add a parameter.
void tst_RemoteBuild::buildOptionsReachTheUpload()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, query);
    QFETCH(QString, says);
    QTemporaryDir home(m_dir.filePath(QStringLiteral("options-XXXXXX")));
    QVERIFY(writeFile(home.filePath(QStringLiteral("zel.conf")), config));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    FakeService service(m_tls);
    QByteArray uploadTarget;
    service.setHeadersHandler([&uploadTarget](const RecordedRequest& request, QTcpSocket* socket) {
        if (!request.target.startsWith("/upload"))
            return false;
        uploadTarget = request.target;
        socket->write(TestServer::reply(400, "{\"error\":\"enough\"}", "application/json"));
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        return true;
    });
    const Run run
        = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                  QStringLiteral("--clean"), QStringLiteral("--builds"),
                  home.filePath(QStringLiteral("builds")) }
                + signInArguments(service.url(), m_passwordFile) + arguments,
            environment)
              .finish(60000);
    if (query.isEmpty()) {
        QVERIFY2(run.exitCode == 2, qPrintable(QString::number(run.exitCode) + run.all()));
        QVERIFY2(run.err.contains(says), qPrintable(run.err));
        QVERIFY(!service.received("/upload"));
        return;
    }
    QVERIFY2(
        uploadTarget.endsWith("pSet[os]=linux&pSet[qt]=5.15" + query), uploadTarget.constData());
}

// A build whose zel was killed (a closed terminal) is found by zel list,
// followed again by status --follow, and stopped by zel cancel.
void tst_RemoteBuild::followListAndCancelARunningBuild()
{
    const QString project = m_dir.filePath(QStringLiteral("slow"));
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"),
                      "cmake_minimum_required(VERSION 3.16)\nproject(slow NONE)\nexecute_process(COMMAND sleep 120)\n"));
    Zel building(QStringList { QStringLiteral("build"), project, QStringLiteral("--json-events"), QStringLiteral("--builds"),
                               m_dir.filePath(QStringLiteral("slow-builds")) }
                 + signInArguments(serviceUrl(), m_passwordFile));
    QVERIFY(building.waitForOutput(QStringLiteral("\"event\":\"started\"")));
    QString projectId;
    for (const QJsonObject& event : eventsOf(building.outputSoFar())) {
        if (event.value(QStringLiteral("event")) == QLatin1String("started"))
            projectId = event.value(QStringLiteral("project")).toString();
    }
    QVERIFY(!projectId.isEmpty());
    building.kill();
    building.finish(60000);

    const Run list = zel({ QStringLiteral("list"), QStringLiteral("-q") }, m_passwordFile);
    QVERIFY2(list.exitCode == 0, qPrintable(list.all()));
    const QStringList rows = list.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(rows.size() >= 2 && rows.at(0).startsWith(QStringLiteral("ID ")) && rows.at(1).startsWith(projectId),
             qPrintable(list.out));

    Zel following(QStringList { QStringLiteral("status"), projectId, QStringLiteral("--follow") }
                  + signInArguments(serviceUrl(), m_passwordFile));
    QVERIFY(following.waitForOutput(QStringLiteral("build %1: building").arg(projectId)));
    const Run cancel = zel({ QStringLiteral("cancel"), projectId }, m_passwordFile);
    QVERIFY2(cancel.exitCode == 0, qPrintable(cancel.all()));
    QVERIFY2(cancel.out.contains(QStringLiteral("build %1: cancelled (").arg(projectId)),
        qPrintable(cancel.out));
    const Run followed = following.finish(60000);
    QVERIFY2(followed.exitCode == 6, qPrintable(QString::number(followed.exitCode) + followed.all()));
    QVERIFY2(followed.err.contains(QStringLiteral("the build was cancelled by its owner")), qPrintable(followed.err));

    const Run again = zel({ QStringLiteral("cancel"), projectId }, m_passwordFile);
    QVERIFY2(again.exitCode == 0 && again.out.contains(QStringLiteral("had already ended")), qPrintable(again.all()));
}

namespace {

// Four builds of one user, newest first, as the service lists them.
const QStringList kListedBuilds = { QStringLiteral("3f2a0000000000000000000000000001"),
    QStringLiteral("3f2b0000000000000000000000000002"),
    QStringLiteral("3f2b1000000000000000000000000003"),
    QStringLiteral("c0de0000000000000000000000000004") };
const QStringList kListedStates = { QStringLiteral("building"), QStringLiteral("failed"),
    QStringLiteral("cancelled"), QStringLiteral("finished") };

TestServer::Handler listedBuilds()
{
    QJsonArray projects;
    for (int i = 0; i < kListedBuilds.size(); ++i)
        projects.append(QJsonObject { { QStringLiteral("project"), kListedBuilds.at(i) },
            { QStringLiteral("status"), kListedStates.at(i) },
            { QStringLiteral("name"), QStringLiteral("hello") },
            { QStringLiteral("os"), QStringLiteral("linux") },
            { QStringLiteral("qt"), QStringLiteral("5.15") },
            { QStringLiteral("created"), QStringLiteral("2027-01-03T10:00:00.000Z") } });
    return FakeService::json(200,
        QJsonDocument(QJsonObject { { QStringLiteral("projects"), projects } })
            .toJson(QJsonDocument::Compact));
}

} // namespace

void tst_RemoteBuild::buildIdPrefixes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    // The request that names the build, as the service got it; empty: none.
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<bool>("listed");

    const QString first = kListedBuilds.at(0);
    QTest::addRow("status of a unique prefix")
        << QStringList { QStringLiteral("status"), QStringLiteral("3f2a") } << 0
        << QStringLiteral("build %1: finished").arg(first)
        << QByteArray("/status?project=" + first.toLatin1()) << true;
    QTest::addRow("download of a unique prefix, any case")
        << QStringList { QStringLiteral("download"), QStringLiteral("3F2A0") } << 0
        << QStringLiteral("result.zip")
        << QByteArray("/download?project=" + first.toLatin1() + "&file=result.zip") << true;
    QTest::addRow("cancel of a unique prefix")
        << QStringList { QStringLiteral("cancel"), QStringLiteral("3f2a") } << 0
        << QStringLiteral("build %1 had already ended").arg(first)
        << QByteArray("/cancel?project=" + first.toLatin1()) << true;
    QTest::addRow("a prefix of two builds names both")
        << QStringList { QStringLiteral("cancel"), QStringLiteral("3f2b") } << 2
        << QStringLiteral("'3f2b' starts the ids of 2 builds: %1, %2; give more of the id")
               .arg(kListedBuilds.at(1), kListedBuilds.at(2))
        << QByteArray() << true;
    QTest::addRow("a prefix too short")
        << QStringList { QStringLiteral("status"), QStringLiteral("c0d") } << 2
        << QStringLiteral(
               "'c0d' is too short to name a build: give at least 4 characters of its id")
        << QByteArray() << true;
    QTest::addRow("an unknown prefix")
        << QStringList { QStringLiteral("download"), QStringLiteral("9999") } << 2
        << QStringLiteral("no build of demo has an id starting '9999' (zel list shows your builds)")
        << QByteArray() << true;
    // An id as the service makes them needs no list: it goes as it is.
    const QString whole = QStringLiteral("0123456789abcdef0123456789abcdef");
    QTest::addRow("a whole id") << QStringList { QStringLiteral("status"), whole } << 0
                                << QStringLiteral("build %1: finished").arg(whole)
                                << QByteArray("/status?project=" + whole.toLatin1()) << false;
}

// status, download and cancel take a unique prefix of one of the user's
// builds, found in the service's list, and name the build whole.
void tst_RemoteBuild::buildIdPrefixes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QFETCH(QByteArray, asked);
    QFETCH(bool, listed);
    FakeService service(m_tls);
    auto targets = std::make_shared<QByteArrayList>();
    const auto recorded = [targets](const TestServer::Handler& handler) {
        return [targets, handler](const RecordedRequest& request, QTcpSocket* socket) {
            *targets << request.target;
            handler(request, socket);
        };
    };
    service.route("/projects", listedBuilds());
    service.route("/status",
        recorded(FakeService::json(200, statusReply("finished", "built\n", "\"result.zip\""))));
    service.route(
        "/cancel", recorded(FakeService::json(409, "{\"error\":\"the build has already ended\"}")));
    service.route("/download",
        recorded(TestServer::replyWith(TestServer::reply(200, "zip", "application/octet-stream",
            { { "content-disposition", "attachment; filename=\"result.zip\"" } }))));
    QTemporaryDir builds(m_dir.filePath(QStringLiteral("prefix-builds-XXXXXX")));
    const Run run = Zel(arguments + QStringList { QStringLiteral("--builds"), builds.path() }
        + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.all().contains(says), qPrintable(run.all()));
    QCOMPARE(service.received("/projects"), listed);
    if (asked.isEmpty())
        QVERIFY2(targets->isEmpty(), targets->join(' ').constData());
    else
        QVERIFY2(targets->contains(asked), targets->join(' ').constData());
}

void tst_RemoteBuild::listFilters_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // All of standard output when the list succeeds, else what standard error says.
    QTest::addColumn<QString>("says");

    const auto ids = [](std::initializer_list<int> indexes) {
        QString lines;
        for (int index : indexes)
            lines += kListedBuilds.at(index) + QLatin1Char('\n');
        return lines;
    };
    const QString ids_ = QStringLiteral("--ids");
    const QString limit = QStringLiteral("--limit");
    const QString state = QStringLiteral("--state");
    QTest::addRow("ids alone") << QStringList { ids_ } << 0 << ids({ 0, 1, 2, 3 });
    QTest::addRow("the newest two")
        << QStringList { ids_, limit, QStringLiteral("2") } << 0 << ids({ 0, 1 });
    QTest::addRow("failed or cancelled")
        << QStringList { ids_, state, QStringLiteral("failed"), state, QStringLiteral("cancelled") }
        << 0 << ids({ 1, 2 });
    QTest::addRow("the newest finished one")
        << QStringList { ids_, state, QStringLiteral("finished"), limit, QStringLiteral("1") } << 0
        << ids({ 3 });
    QTest::addRow("a table of one row")
        << QStringList { state, QStringLiteral("cancelled") } << 0
        << QStringLiteral(
               "signing in as demo…\n"
               "ID                                STATUS    CREATED           TARGET        NAME\n"
               "%1  cancelled  %2  linux 5.15    hello\n")
               .arg(kListedBuilds.at(2),
                   QDateTime::fromString(
                       QStringLiteral("2027-01-03T10:00:00.000Z"), Qt::ISODateWithMs)
                       .toLocalTime()
                       .toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    QTest::addRow("no build in that state")
        << QStringList { state, QStringLiteral("queued") } << 0
        << QStringLiteral(
               "signing in as demo…\nthe build service holds no builds of demo that are queued\n");
    QTest::addRow("a limit of none")
        << QStringList { limit, QStringLiteral("0") } << 2
        << QStringLiteral("--limit wants a whole number of builds, at least 1, not '0'");
    QTest::addRow("a limit that is no number")
        << QStringList { limit, QStringLiteral("all") } << 2
        << QStringLiteral("--limit wants a whole number of builds, at least 1, not 'all'");
    QTest::addRow("an unknown state")
        << QStringList { state, QStringLiteral("done") } << 2
        << QStringLiteral(
               "--state wants one of queued, building, finished, failed, cancelled, not 'done'");
    QTest::addRow("a filter of another command")
        << QStringList { QStringLiteral("status"), kListedBuilds.at(0), limit, QStringLiteral("1") }
        << 2 << QStringLiteral("--limit is no option of zel status");
}

void tst_RemoteBuild::listFilters()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    FakeService service(m_tls);
    service.route("/projects", listedBuilds());
    const QStringList command = arguments.first().startsWith(QLatin1String("--"))
        ? QStringList { QStringLiteral("list") }
        : QStringList();
    const Run run
        = Zel(command + arguments + signInArguments(service.url(), m_passwordFile)).finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    if (exitCode == 0)
        QCOMPARE(run.out, says);
    else
        QVERIFY2(run.err.contains(says), qPrintable(run.err));
}

void tst_RemoteBuild::completionAsksZel_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<bool>("signedIn");

    const QStringList settings { QStringLiteral("--service"), QStringLiteral("{url}"),
        QStringLiteral("--user"), QStringLiteral("demo"), QStringLiteral("--ca-file"),
        QStringLiteral("{ca}") };
    const QStringList password { QStringLiteral("--password-file"), QStringLiteral("{password}") };
    QTest::addRow("build ids of status") << (QStringList { QStringLiteral("status") } + settings
        + password + QStringList { QStringLiteral("3f2b") })
                                         << kListedBuilds.mid(1, 2).join(QLatin1Char(' ')) << true;
    QTest::addRow("build ids of cancel, settings after the command")
        << (QStringList { QStringLiteral("cancel") } + password + settings
               + QStringList { QString() })
        << kListedBuilds.join(QLatin1Char(' ')) << true;
    QTest::addRow("build ids, settings as --name=value")
        << (QStringList { QStringLiteral("download"), QStringLiteral("--service={url}"),
               QStringLiteral("--user=demo"), QStringLiteral("--ca-file={ca}"),
               QStringLiteral("--password-file={password}"), QStringLiteral("3f2b") })
        << kListedBuilds.mid(1, 2).join(QLatin1Char(' ')) << true;
    QTest::addRow("target keys after --target=")
        << (settings + password
               + QStringList { QStringLiteral("build"), QStringLiteral("--target=w") })
        << QStringLiteral("windows") << true;
    QTest::addRow("target keys") << (settings + password
        + QStringList { QStringLiteral("build"), QStringLiteral("--target"), QStringLiteral("w") })
                                 << QStringLiteral("windows") << true;
    // Without a password file zel would ask for one: it is not given the
    // terminal (here bash's standard input, which holds the password).
    QTest::addRow("no password file, no question")
        << (QStringList { QStringLiteral("status") } + settings + QStringList { QString() })
        << QString() << false;
}

// Build ids and target keys come from zel itself, asked by the completion.
void tst_RemoteBuild::completionAsksZel()
{
    QFETCH(QStringList, words);
    QFETCH(QString, offered);
    QFETCH(bool, signedIn);
    FakeService service(m_tls);
    service.route("/projects", listedBuilds());
    service.route("/properties",
        FakeService::json(200,
            "{\"titles\":{\"os\":{\"linux\":\"Linux\",\"windows\":\"Windows\"}},"
            "\"map\":{\"os\":{\"linux\":{\"qt\":{\"5.15\":{}}},"
            "\"windows\":{\"qt\":{\"5.15\":{}}}}}}"));
    words.replaceInStrings(QStringLiteral("{url}"), service.url());
    words.replaceInStrings(QStringLiteral("{ca}"), m_tls.certificatePath);
    words.replaceInStrings(QStringLiteral("{password}"), m_passwordFile);
    const Run run = completionOf(words, m_password.toUtf8() + '\n');
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char(' ')), offered);
    QCOMPARE(run.err, QString());
    QCOMPARE(service.received("/signin"), signedIn);
}

void tst_RemoteBuild::timeoutZeroSetsNoLimit_data()
{
    // How /status answers after its first "building": half a reply, a
    // silence, the rest; or after cutting this many connections (as a
    // killed service does), or none ever.
    QTest::addColumn<int>("silenceMsec");
    QTest::addColumn<int>("cuts");
    QTest::addColumn<QString>("buildTimeout");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::addRow("a stalled service is waited for")
        << 2500 << 0 << QStringLiteral("1800") << 0 << QStringLiteral("build p1: finished");
    // Qt sends a request again once itself when the connection drops.
    QTest::addRow("a killed service is asked again")
        << 0 << 6 << QStringLiteral("1800") << 0 << QStringLiteral("build p1: finished");
    QTest::addRow("a service that stays away, until --build-timeout")
        << 0 << -1 << QStringLiteral("2") << 3
        << QStringLiteral("past --build-timeout (2 s; --timeout 0 sets no limit of its own)");
}

// --timeout 0 sets no limit: a transfer that stalls is waited for, and a
// service that stops answering is asked again, both until --build-timeout.
void tst_RemoteBuild::timeoutZeroSetsNoLimit()
{
    QFETCH(int, silenceMsec);
    QFETCH(int, cuts);
    QFETCH(QString, buildTimeout);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    FakeService service(m_tls);
    auto asked = std::make_shared<int>(0);
    service.route(
        "/status", [asked, silenceMsec, cuts](const RecordedRequest& request, QTcpSocket* socket) {
            const QByteArray finished
                = TestServer::reply(200, statusReply("finished", "built\n"), "application/json");
            if (++*asked == 1) {
                sendAndClose(socket,
                    TestServer::reply(200, statusReply("building", ""), "application/json"));
            } else if (silenceMsec > 0) {
                TestServer::inParts(
                    { finished.left(finished.size() / 2), finished.mid(finished.size() / 2) },
                    silenceMsec)(request, socket);
            } else if (cuts < 0 || *asked <= 1 + cuts) {
                socket->abort();
            } else {
                sendAndClose(socket, finished);
            }
        });
    const Run run = Zel(QStringList { QStringLiteral("status"), QStringLiteral("p1"),
                            QStringLiteral("--follow"), QStringLiteral("--timeout"),
                            QStringLiteral("0"), QStringLiteral("--build-timeout"), buildTimeout }
        + signInArguments(service.url(), m_passwordFile))
                        .finish(120000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.all().contains(says), qPrintable(run.all()));
}

// A service reached by a name only the proxy can reach: zel check tries the
// proxy, and it and a real command both go through it.
void tst_RemoteBuild::checkAndCommandsAgreeThroughAProxy()
{
    QTemporaryDir tlsDir;
    const TlsCertificate origin
        = TlsCertificate::generate(tlsDir.path(), QStringLiteral("DNS:origin.invalid"));
    QVERIFY(!origin.isNull());
    FakeService service(origin);
    TunnelRelay relay(quint16(QUrl(service.url()).port()));
    QVERIFY(relay.isListening());
    TinyProxy tinyproxy({ relay.serverPort(), QStringLiteral("zel"), QStringLiteral("right") });
    QVERIFY2(tinyproxy.start(), qPrintable(tinyproxy.errorString()));
    const QString passwordFile = m_dir.filePath(QStringLiteral("right-proxy-password"));
    QVERIFY(writeFile(passwordFile, "right\n"));
    const QString url = QStringLiteral("https://origin.invalid:%1").arg(QUrl(service.url()).port());
    QStringList arguments { QStringLiteral("--proxy"),
        QStringLiteral("127.0.0.1:%1").arg(tinyproxy.port()), QStringLiteral("--proxy-user"),
        QStringLiteral("zel"), QStringLiteral("--proxy-password-file"), passwordFile };
    arguments += signInArguments(url, m_passwordFile);
    arguments.replaceInStrings(m_tls.certificatePath, origin.certificatePath);

    const Run check = Zel(QStringList { QStringLiteral("check") } + arguments).finish(60000);
    QVERIFY2(check.exitCode == 0, qPrintable(check.all()));
    QVERIFY2(check.out.contains(
                 QStringLiteral("proxy: passed (127.0.0.1:%1 opens a tunnel to origin.invalid:")
                     .arg(tinyproxy.port())),
        qPrintable(check.out));
    QVERIFY2(check.out.contains(QStringLiteral("sign-in: passed")), qPrintable(check.out));
    const Run targets
        = Zel(QStringList { QStringLiteral("targets"), QStringLiteral("--keys") } + arguments)
              .finish(60000);
    QVERIFY2(targets.exitCode == 0 && targets.out == QLatin1String("linux\n"),
        qPrintable(targets.all()));
    QVERIFY2(tinyproxy.log().contains(QStringLiteral("CONNECT origin.invalid")),
        qPrintable(tinyproxy.log()));
}

void tst_RemoteBuild::usageErrorsComeAsJson()
{
    // Even a command that does not exist must give JSON if either option is there, so the options
    // have to be looked at before the command is found to be wrong.
    for (const QString& form : { QStringLiteral("--json"), QStringLiteral("--json-events") }) {
        const Run run = Zel({ QStringLiteral("bulid"), form }).finish(60000);
        QCOMPARE(run.exitCode, 2);
        // value() returns an empty object for an index outside the list, so a run without output
        // fails the comparison below and does not crash the test.
        const QJsonObject last = eventsOf(run.out).value(eventsOf(run.out).size() - 1);
        QCOMPARE(last.value(QStringLiteral("exit")).toInt(), 2);
        QVERIFY2(last.value(QStringLiteral("error")).toString().contains(QStringLiteral("unknown command 'bulid'")),
                 qPrintable(run.out));
    }
}

void tst_RemoteBuild::jsonIsAllTheOutput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("warning");

    QTest::addRow("targets") << QStringList { QStringLiteral("targets") } << 0 << QString();
    QTest::addRow("status") << QStringList { QStringLiteral("status"), QStringLiteral("p1") } << 0
                            << QString();
    QTest::addRow("status of a failed build")
        << QStringList { QStringLiteral("status"), QStringLiteral("p2") } << 6 << QString();
    QTest::addRow("list") << QStringList { QStringLiteral("list") } << 0 << QString();
    QTest::addRow("download") << QStringList { QStringLiteral("download"), QStringLiteral("p1") }
                              << 0 << QString();
    QTest::addRow("check") << QStringList { QStringLiteral("check") } << 0 << QString();
    QTest::addRow("config") << QStringList { QStringLiteral("config") } << 0 << QString();
    QTest::addRow("dry run with a warning") << QStringList {
        QStringLiteral("build"), QStringLiteral("{project}"), QStringLiteral("--dry-run"),
        QStringLiteral("--exclude"), QStringLiteral("no-such-thing")
    } << 0 << QStringLiteral("--exclude 'no-such-thing' matches nothing");
}

// With --json the one JSON document is all of stdout, with --json-events
// every line of it is an event; warnings travel in the JSON, and stderr
// holds nothing but the error that ended the command.
void tst_RemoteBuild::jsonIsAllTheOutput()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, warning);

    QTemporaryDir project(m_dir.filePath(QStringLiteral("json-XXXXXX")));
    QVERIFY(writeFile(project.filePath(QStringLiteral("CMakeLists.txt")), "project(x NONE)\n"));
    arguments.replaceInStrings(QStringLiteral("{project}"), project.path());
    FakeService service(m_tls);
    service.route("/status", finishedUnlessP2);
    service.route("/projects",
        FakeService::json(200,
            R"({"projects":[{"project":"p1","status":"finished"},{"project":"p2","status":"failed"}]})"));
    service.route("/download", resultZip());
    for (const QString& form : { QStringLiteral("--json"), QStringLiteral("--json-events") }) {
        QTemporaryDir builds(m_dir.filePath(QStringLiteral("json-builds-XXXXXX")));
        const Run run = Zel(signInArguments(service.url(), m_passwordFile)
            + QStringList { QStringLiteral("--builds"), builds.path(), form } + arguments)
                            .finish(60000);
        QVERIFY2(
            run.exitCode == exitCode, qPrintable(form + QString::number(run.exitCode) + run.all()));
        const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(!lines.isEmpty() && (form == QLatin1String("--json-events") || lines.size() == 1),
            qPrintable(run.out));
        QStringList warnings;
        for (const QString& line : lines) {
            QJsonParseError error {};
            const QJsonObject object = QJsonDocument::fromJson(line.toUtf8(), &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError && !object.isEmpty(),
                qPrintable(form + line));
            if (object.value(QStringLiteral("event")) == QLatin1String("warning"))
                warnings << object.value(QStringLiteral("text")).toString();
            for (const QJsonValue& text : object.value(QStringLiteral("warnings")).toArray())
                warnings << text.toString();
        }
        const QJsonObject result = QJsonDocument::fromJson(lines.last().toUtf8()).object();
        QCOMPARE(result.value(QStringLiteral("exit")).toInt(), exitCode);
        QVERIFY2(warning.isEmpty() ? warnings.isEmpty()
                                   : warnings.size() == 1 && warnings.first().startsWith(warning),
            qPrintable(form + warnings.join(QLatin1Char('\n'))));
        const QString fatal = exitCode == 0
            ? QString()
            : QStringLiteral("zel: %1\n").arg(result.value(QStringLiteral("error")).toString());
        QCOMPARE(run.err, fatal);
    }
}

void tst_RemoteBuild::configJsonGivesKeyValueAndSource()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZEL_USER"), QStringLiteral("someone"));
    const Run run = Zel({ QStringLiteral("config"), QStringLiteral("--json") }, environment).finish(60000);
    QCOMPARE(run.exitCode, 0);
    const QJsonArray settings = QJsonDocument::fromJson(run.out.toUtf8()).object().value(QStringLiteral("settings")).toArray();
    // Stays empty if the listing has no entry for user, and then both comparisons fail.
    QJsonObject user;
    for (const QJsonValue& setting : settings) {
        if (setting.toObject().value(QStringLiteral("key")) == QLatin1String("user"))
            user = setting.toObject();
    }
    QCOMPARE(user.value(QStringLiteral("value")).toString(), QStringLiteral("someone"));
    QCOMPARE(user.value(QStringLiteral("source")).toString(), QStringLiteral("ZEL_USER"));
}

// What the completion offers after "zel COMMAND -" is what zel help COMMAND lists.
void tst_RemoteBuild::completionOffersTheOptionsHelpLists()
{
    // Takes the long name from an option's line in the help, with or without a short one in front:
    // from a line that begins with "  -v, --name" it captures --name.
    static const QRegularExpression optionLine(QStringLiteral("^  (?:-\\w, )?(--[\\w-]+)"), QRegularExpression::MultilineOption);
    for (const QString& command : { QStringLiteral("targets"), QStringLiteral("build"), QStringLiteral("check"),
                                    QStringLiteral("status"), QStringLiteral("download"), QStringLiteral("list"),
                                    QStringLiteral("cancel"), QStringLiteral("config") }) {
        const Run help = Zel({ QStringLiteral("help"), command }).finish(60000);
        QCOMPARE(help.exitCode, 0);
        QStringList listed;
        for (auto it = optionLine.globalMatch(help.out); it.hasNext();)
            listed << it.next().captured(1);
        QProcess bash;
        // The array holds zel, the command and --, so index 2 is the word being completed. The
        // answers are printed one a line to be split again below.
        bash.start(QStringLiteral("bash"), { QStringLiteral("-c"),
                                             QStringLiteral("source \"$1\"; COMP_WORDS=(zel %1 --); COMP_CWORD=2; _zel; "
                                                            "printf '%s\\n' \"${COMPREPLY[@]}\"").arg(command),
                                             QStringLiteral("bash"), env("ZEL_COMPLETION") });
        QVERIFY(bash.waitForFinished(30000));
        QStringList offered = QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The order may differ between help and completion, but the names may not: sorted, the
        // lists have to be equal, so an option missing on either side or offered twice fails.
        listed.sort();
        offered.sort();
        QVERIFY2(listed == offered, qPrintable(command + QStringLiteral(": help ") + listed.join(QLatin1Char(' '))
                                              + QStringLiteral("\ncompletion ") + offered.join(QLatin1Char(' '))));
    }
}

// The manual page the build wrote beside zel names every command and
// option that zel help does.
void tst_RemoteBuild::manPageHoldsWhatHelpSays()
{
    // The Qt 6 build installs its program and page as zel-qt6 and zel-qt6.1.
    const QFileInfo program(env("ZEL"));
    QFile page(program.absolutePath() + QLatin1Char('/') + program.fileName() + QStringLiteral(".1"));
    QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.fileName()));
    const QString roff = QString::fromUtf8(page.readAll()).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    QVERIFY(roff.startsWith(QStringLiteral(".TH ZEL 1 ")));
    static const QRegularExpression optionLine(QStringLiteral("^  (?:-\\w, )?(--[\\w-]+)"), QRegularExpression::MultilineOption);
    for (const QString& command : { QStringLiteral("targets"), QStringLiteral("build"), QStringLiteral("check"),
                                    QStringLiteral("status"), QStringLiteral("download"), QStringLiteral("list"),
                                    QStringLiteral("cancel"), QStringLiteral("config") }) {
        const Run help = Zel({ QStringLiteral("help"), command }).finish(60000);
        QVERIFY2(roff.contains(QStringLiteral(".SS ") + help.out.section(QLatin1Char('\n'), 0, 0).mid(7)), qPrintable(command));
        for (auto it = optionLine.globalMatch(help.out); it.hasNext();) {
            const QString option = it.next().captured(1);
            QVERIFY2(roff.contains(QStringLiteral(".B ") + option) || roff.contains(QStringLiteral(", ") + option),
                     qPrintable(option));
        }
    }
    QVERIFY(roff.contains(QStringLiteral(".SH EXIT STATUS")));
}

void tst_RemoteBuild::conventionsOnATerminal_data()
{
    // colour tells whether bold and coloured text is expected, liveLine whether a line is
    // rewritten in place. NO_COLOR turns off the first alone, a dumb terminal both.
    QTest::addColumn<QString>("term");
    QTest::addColumn<bool>("noColor");
    QTest::addColumn<bool>("colour");
    QTest::addColumn<bool>("liveLine");
    QTest::addRow("a terminal") << QStringLiteral("xterm") << false << true << true;
    QTest::addRow("NO_COLOR: no colour") << QStringLiteral("xterm") << true << false << true;
    QTest::addRow("TERM=dumb: no escape codes, no carriage returns") << QStringLiteral("dumb") << false << false << false;
}

// zel on a pseudo-terminal (script(1)), with the terminal's own \n to \r\n
// turned off so that every \r seen is zel's.
void tst_RemoteBuild::conventionsOnATerminal()
{
    QFETCH(QString, term);
    QFETCH(bool, noColor);
    QFETCH(bool, colour);
    QFETCH(bool, liveLine);
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed");
    FakeService service(m_tls);
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    service.route("/status", FakeService::json(200, statusReply("failed", "zel-buildd: it broke\n")));
    QStringList build { env("ZEL"), QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                        QStringLiteral("--builds"), m_dir.filePath(QStringLiteral("terminal-builds")) };
    build += signInArguments(service.url(), m_passwordFile);
    for (QString& argument : build)
        argument = QLatin1Char('\'') + argument + QLatin1Char('\'');
    const QString shell = m_dir.filePath(QStringLiteral("terminal.sh"));
    // The script turns off the line break conversion first, then prints the help, then runs the
    // build and reports its status, so one transcript serves all the checks.
    QVERIFY(writeFile(shell, "stty -onlcr\n'" + env("ZEL").toUtf8() + "' build --help\n" + build.join(QLatin1Char(' ')).toUtf8()
                                 + "\necho \"rc=$?\"\n"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TERM"), term);
    // In the other rows the variable is taken out, not just left alone, so a NO_COLOR in the
    // environment of the test run cannot change the result.
    if (noColor)
        environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    else
        environment.remove(QStringLiteral("NO_COLOR"));
    QProcess terminal;
    terminal.setProcessEnvironment(environment);
    QSignalSpy finished(&terminal, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    terminal.start(script, { QStringLiteral("-qec"), QStringLiteral("sh ") + shell, QStringLiteral("/dev/null") });
    QVERIFY(finished.wait(60000));
    const QString out = QString::fromUtf8(terminal.readAllStandardOutput());
    // The plain \n after the first line also shows that stty did its work; otherwise \r\n would
    // stand there and the search for \r below would mean nothing.
    QVERIFY2(out.startsWith(QStringLiteral("Usage: zel build [options] DIR\n")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("rc=6")), qPrintable(out));
    // The error's prefix in bold red when colours are on. The build is made to fail so that there
    // is such a line to look at.
    QCOMPARE(out.contains(QStringLiteral("\x1b[1;31mzel:\x1b[0m build p1 failed")), colour);
    QCOMPARE(out.contains(QStringLiteral("\x1b[1;")), colour);
    QCOMPARE(out.contains(QLatin1Char('\r')), liveLine);
    // Escape codes can come from colours or from the line that is rewritten. With NO_COLOR the
    // second kind is still expected; on a dumb terminal there may be none.
    QCOMPARE(out.contains(QLatin1Char('\x1b')), colour || liveLine);
}

// Interactive bash on a pseudo-terminal, keys typed as a user types them:
// "bui" TAB becomes the command (not the folder build/ beside it), "my" TAB
// the folder with a blank in its name.
void tst_RemoteBuild::completionOnATerminal()
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed");
    QTemporaryDir cwd(m_dir.filePath(QStringLiteral("completion-XXXXXX")));
    // A folder with the name of the command is there to tempt the completion: if it offered files
    // in the command's place, the typed word would become build/ and not build.
    QVERIFY(QDir(cwd.path()).mkpath(QStringLiteral("build")));
    QVERIFY(QDir(cwd.path()).mkpath(QStringLiteral("my project")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Keeps the user's readline settings and the escape codes of a real terminal out of the
    // transcript, so the completed line can be found as plain text.
    environment.insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
    environment.insert(QStringLiteral("INPUTRC"), QStringLiteral("/dev/null"));
    QProcess terminal;
    terminal.setProcessEnvironment(environment);
    terminal.setWorkingDirectory(cwd.path());
    QSignalSpy finished(&terminal, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    terminal.start(script, { QStringLiteral("-qec"), QStringLiteral("bash --norc --noprofile -i"), QStringLiteral("/dev/null") });
    // Keys go in once readline reads the terminal key by key, at its prompt.
    // The prompt is quoted in two halves: the terminal echoes this line
    // before bash reads it, and the echo must not pass for the prompt.
    terminal.write("source '" + env("ZEL_COMPLETION").toUtf8() + "'; PS1='READ''Y> '\n");
    QString out;
    // The prompt shows up once the completion has been sourced, so the keys that follow meet a
    // shell that knows zel.
    QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(terminal.readAllStandardOutput())).contains(QStringLiteral("READY> ")), 30000);
    // The first TAB completes bui to build with a blank, the second my to the folder. \x15 is
    // Ctrl-U, which clears the line so that it is not run, and exit ends the shell. The literal is
    // split because the e of exit would otherwise be read as part of the hexadecimal escape.
    terminal.write("zel bui\tmy\t\x15" "exit\n");
    QVERIFY(finished.wait(60000));
    out += QString::fromUtf8(terminal.readAllStandardOutput());
    // The blank in the folder's name has to be escaped and a slash added, as readline does for
    // folders; unescaped, the shell would see two arguments.
    QVERIFY2(out.contains(QStringLiteral("zel build my\\ project/")), qPrintable(out));
}

void tst_RemoteBuild::plainOutputSaysEachFactOnce_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("cancelReply");
    QTest::addColumn<int>("silentPolls");
    // What the upload's answer says of the builds ahead; -1: nothing, as an older service.
    QTest::addColumn<int>("ahead");
    QTest::addColumn<QStringList>("facts");
    QTest::addColumn<QStringList>("never");

    const QStringList build { QStringLiteral("build"), QStringLiteral("{hello}") };
    QTest::addRow("build") << build << QByteArray() << 0 << 2
                           << QStringList { QStringLiteral("signing in as demo"),
                                  QStringLiteral("sent the whole project"),
                                  QStringLiteral("build p1 queued (2 ahead)"),
                                  QStringLiteral("build p1: building"), QStringLiteral("finished"),
                                  QStringLiteral("downloaded ") }
                           << QStringList { QStringLiteral("uploaded"), QStringLiteral("started") };
    QTest::addRow("status --follow")
        << QStringList { QStringLiteral("status"), QStringLiteral("p1"),
               QStringLiteral("--follow") }
        << QByteArray() << 0 << -1
        << QStringList { QStringLiteral("signing in as demo"), QStringLiteral("finished") }
        << QStringList();
    QTest::addRow("cancel of a running build")
        << QStringList { QStringLiteral("cancel"), QStringLiteral("p1") }
        << statusReply("building", "") << 0 << -1
        << QStringList { QStringLiteral("stopping"), QStringLiteral("cancelled") } << QStringList();
    QTest::addRow("an older service, silent for a while")
        << build << QByteArray() << 6 << -1
        << QStringList { QStringLiteral("build p1 queued"), QStringLiteral("does not answer"),
               QStringLiteral("answers again"), QStringLiteral("finished") }
        << QStringList { QStringLiteral("ahead") };
}

// Without a terminal each event is one line, and no line repeats what an
// earlier one said: the upload, the queue, the end, a service asked again
// and again.
void tst_RemoteBuild::plainOutputSaysEachFactOnce()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, cancelReply);
    QFETCH(int, silentPolls);
    QFETCH(int, ahead);
    QFETCH(QStringList, facts);
    QFETCH(QStringList, never);
    FakeService service(m_tls);
    QByteArray queued = statusReply("queued", "");
    if (ahead >= 0)
        queued.insert(queued.lastIndexOf("]}]}") + 1, ",\"ahead\":" + QByteArray::number(ahead));
    service.route("/upload", FakeService::json(200, queued));
    service.route("/cancel", FakeService::json(200, cancelReply));
    const QByteArray end = cancelReply.isEmpty()
        ? statusReply("finished", "built\n", "\"result.zip\"")
        : statusReply("cancelled", "zel-buildd: cancelled by its owner\n");
    auto polls = std::make_shared<int>(0);
    service.route("/status", [polls, silentPolls, end](const RecordedRequest&, QTcpSocket* socket) {
        ++*polls;
        if (*polls <= silentPolls) {
            socket->abort();
            return;
        }
        sendAndClose(socket,
            TestServer::reply(200,
                *polls == silentPolls + 1 ? statusReply("building", "compiling\n") : end,
                "application/json"));
    });
    service.route("/download", resultZip());
    QTemporaryDir builds(m_dir.filePath(QStringLiteral("once-XXXXXX")));
    arguments.replaceInStrings(
        QStringLiteral("{hello}"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"));
    const Run run = Zel(arguments + QStringList { QStringLiteral("--builds"), builds.path() }
        + signInArguments(service.url(), m_passwordFile))
                        .finish(120000);
    QVERIFY2(run.exitCode == 0, qPrintable(QString::number(run.exitCode) + run.all()));
    const QStringList lines = run.all().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& fact : facts) {
        const int saying = int(std::count_if(lines.begin(), lines.end(),
            [&fact](const QString& line) { return line.contains(fact); }));
        QVERIFY2(saying == 1,
            qPrintable(QStringLiteral("%1 lines say '%2':\n%3").arg(saying).arg(fact, run.all())));
    }
    for (const QString& word : never)
        QVERIFY2(!run.all().contains(word), qPrintable(word + QLatin1Char('\n') + run.all()));
}

void tst_RemoteBuild::quietPrintsOnlyTheResult_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");

    QTest::addRow("build: the saved path") << QStringList { QStringLiteral("build"),
        QStringLiteral("{hello}") } << 0 << QStringLiteral("{builds}/result.zip\n");
    QTest::addRow("download: the saved path") << QStringList { QStringLiteral("download"),
        QStringLiteral("p1") } << 0 << QStringLiteral("{builds}/result.zip\n");
    QTest::addRow("status: the state, not the log") << QStringList { QStringLiteral("status"),
        QStringLiteral("p1") } << 0 << QStringLiteral("finished\n");
    QTest::addRow("status --follow: the state") << QStringList { QStringLiteral("status"),
        QStringLiteral("p1"), QStringLiteral("--follow") }
                                                << 0 << QStringLiteral("finished\n");
    QTest::addRow("status of a failed build: the state, the error on stderr")
        << QStringList { QStringLiteral("status"), QStringLiteral("p2") } << 6
        << QStringLiteral("failed\n");
    QTest::addRow("cancel: the state") << QStringList { QStringLiteral("cancel"),
        QStringLiteral("p1") } << 0 << QStringLiteral("cancelled\n");
    QTest::addRow("targets: the table") << QStringList { QStringLiteral("targets") } << 0
                                        << QStringLiteral("KEY    TITLE\nlinux  Linux\n");
}

// -q leaves the command's result alone on stdout, for a script to read,
// and every error on stderr.
void tst_RemoteBuild::quietPrintsOnlyTheResult()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    FakeService service(m_tls);
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    service.route("/cancel",
        FakeService::json(200, statusReply("cancelled", "zel-buildd: cancelled by its owner\n")));
    service.route("/status", finishedUnlessP2);
    service.route("/download", resultZip());
    QTemporaryDir builds(m_dir.filePath(QStringLiteral("quiet-XXXXXX")));
    arguments.replaceInStrings(
        QStringLiteral("{hello}"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"));
    out.replace(QStringLiteral("{builds}"), builds.path());
    const Run run = Zel(arguments
        + QStringList { QStringLiteral("-q"), QStringLiteral("--builds"), builds.path() }
        + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    QCOMPARE(run.out, out);
    QVERIFY2(exitCode == 0 ? run.err.isEmpty()
                           : run.err.startsWith(QStringLiteral("zel: build p2 failed")),
        qPrintable(run.err));
}

void tst_RemoteBuild::followerAsksNoMoreThanNeeded_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<int>("fewest");
    QTest::addColumn<int>("most");
    // The build is queued for its first second and builds for two more.
    QTest::addRow("a service that waits for a change is asked once per change")
        << QStringLiteral("waits") << 2 << 2;
    QTest::addRow("an older service that answers at once is asked every second")
        << QStringLiteral("at once") << 2 << 5;
    QTest::addRow("a service whose every answer is news is asked four times a second at most")
        << QStringLiteral("always news") << 2 << 16;
}

// The requests a service sees while zel follows a build of a known length.
void tst_RemoteBuild::followerAsksNoMoreThanNeeded()
{
    QFETCH(QString, service);
    QFETCH(int, fewest);
    QFETCH(int, most);
    FakeService fake(m_tls);
    auto clock = std::make_shared<QElapsedTimer>();
    fake.route("/upload", [clock](const RecordedRequest&, QTcpSocket* socket) {
        clock->start();
        sendAndClose(socket, TestServer::reply(200, statusReply("queued", ""), "application/json"));
    });
    auto answers = std::make_shared<int>(0);
    fake.route(
        "/status", [clock, answers, service](const RecordedRequest& request, QTcpSocket* socket) {
            const auto stateAt = [](qint64 msec) {
                return QByteArray(msec < 1000 ? "queued" : msec < 3000 ? "building" : "finished");
            };
            const QByteArray state = stateAt(clock->elapsed());
            const auto answer = [service, answers, state](QTcpSocket* to, const QByteArray& now) {
                QByteArray body = statusReply(now, now == "queued" ? "" : "compiling\n",
                    now == "finished" ? "\"r.zip\"" : "");
                if (service != QLatin1String("at once")) {
                    const int logEnd = service == QLatin1String("always news") ? ++*answers
                        : now == "queued"                                      ? 0
                                                                               : 10;
                    body.insert(
                        body.lastIndexOf("]}]}") + 1, ",\"logEnd\":" + QByteArray::number(logEnd));
                }
                sendAndClose(to, TestServer::reply(200, body, "application/json"));
            };
            const QByteArray seen = QUrlQuery(QUrl(QString::fromLatin1(request.target)))
                                        .queryItemValue(QStringLiteral("seen"))
                                        .toLatin1();
            if (service != QLatin1String("waits") || seen != state || state == "finished") {
                answer(socket, state);
                return;
            }
            const qint64 change = state == "queued" ? 1000 : 3000;
            QPointer<QTcpSocket> held(socket);
            QTimer::singleShot(int(qMax<qint64>(0, change - clock->elapsed())), socket,
                [held, answer, stateAt, change] {
                    if (held)
                        answer(held, stateAt(change));
                });
        });
    fake.route("/download",
        TestServer::replyWith(TestServer::reply(200, "zip", "application/zip",
            { { "Content-Disposition", "attachment; filename=\"r.zip\"" } })));
    QTemporaryDir builds(m_dir.filePath(QStringLiteral("asks-XXXXXX")));
    const Run run
        = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                  QStringLiteral("--builds"), builds.path() }
            + signInArguments(fake.url(), m_passwordFile))
              .finish(60000);
    QVERIFY2(run.exitCode == 0, qPrintable(QString::number(run.exitCode) + run.all()));
    const int asked = fake.count("/status");
    QVERIFY2(asked >= fewest && asked <= most,
        qPrintable(QStringLiteral("%1 status requests").arg(asked)));
}

void tst_RemoteBuild::qtDebugLinesStayOutOfJson_data()
{
    QTest::addColumn<QString>("form");
    QTest::addRow("human output") << QString();
    QTest::addRow("--json") << QStringLiteral("--json");
    QTest::addRow("--json-events") << QStringLiteral("--json-events");
}

// With every debug category on, the library and Qt trace: a developer sees
// the lines beside the human output; in the JSON modes none of it reaches
// stderr, which holds only the error that ends the command.
void tst_RemoteBuild::qtDebugLinesStayOutOfJson()
{
    QFETCH(QString, form);
    FakeService service(m_tls);
    service.route("/properties", FakeService::json(500, "{\"error\":\"it broke\"}"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
    const QStringList arguments = QStringList { QStringLiteral("targets") }
        + (form.isEmpty() ? QStringList() : QStringList { form })
        + signInArguments(service.url(), m_passwordFile);
    const Run run = Zel(arguments, environment).finish(60000);
    QVERIFY2(run.exitCode == 9, qPrintable(QString::number(run.exitCode) + run.all()));
    if (form.isEmpty()) {
        QVERIFY2(run.err.contains(QStringLiteral("create req ")), qPrintable(run.err));
        return;
    }
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        QJsonParseError error {};
        QVERIFY2(
            !QJsonDocument::fromJson(line.toUtf8(), &error).object().isEmpty(), qPrintable(line));
    }
    const QJsonObject result
        = QJsonDocument::fromJson(lines.value(lines.size() - 1).toUtf8()).object();
    QCOMPARE(
        run.err, QStringLiteral("zel: %1\n").arg(result.value(QStringLiteral("error")).toString()));
}

// A login page that is no page but the service's JSON error is shown as
// that error, not under the label of a redirect.
void tst_RemoteBuild::portalPageWithoutTicketIsNotCalledALocation()
{
    FakeService service(m_tls);
    service.route("/sso/login", FakeService::json(404, "{\"error\":\"not found\"}"));
    const Run run = Zel(
        QStringList { QStringLiteral("targets") } + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QCOMPARE(run.exitCode, 9);
    QVERIFY2(run.err.contains(QStringLiteral("(HTTP 404: not found)")), qPrintable(run.err));
    QVERIFY2(!run.err.contains(QStringLiteral("Location")), qPrintable(run.err));
}

// The README's transcript of ./run demo, zel's lines of it, is what zel
// build prints for the example without a terminal: "…" stands for any
// text, a line of it alone for any lines, and ids, sizes and times may
// differ.
void tst_RemoteBuild::readmeTranscriptIsWhatZelPrints()
{
    QFile readme(env("ZEL_README"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const int begin = text.indexOf(QStringLiteral("```\n== zel-buildd is listening"));
    QVERIFY(begin >= 0);
    QStringList quoted
        = text.mid(begin + 4, text.indexOf(QStringLiteral("\n== unpacking"), begin) - begin - 4)
              .split(QLatin1Char('\n'));
    quoted.removeFirst();
    const QString project = m_dir.filePath(QStringLiteral("demo/hello"));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("demo"))));
    QCOMPARE(QProcess::execute(QStringLiteral("cp"),
                 { QStringLiteral("-R"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"), project }),
        0);
    QVERIFY(QDir(project + QStringLiteral("/.zel")).removeRecursively());
    const Run run = zel({ QStringLiteral("build"), project, QStringLiteral("--builds"),
                            m_dir.filePath(QStringLiteral("demo/builds")) },
        m_passwordFile);
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    const QStringList printed = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    int at = 0;
    bool anyLines = false;
    for (const QString& line : quoted) {
        if (line == QStringLiteral("…")) {
            anyLines = true;
            continue;
        }
        const QRegularExpression expected(QStringLiteral("^%1$").arg(transcriptPattern(line)));
        while (anyLines && at < printed.size() && !expected.match(printed.at(at)).hasMatch())
            ++at;
        QVERIFY2(at < printed.size() && expected.match(printed.at(at)).hasMatch(),
            qPrintable(QStringLiteral("the README's line\n%1\nis not what zel printed:\n%2")
                           .arg(line, run.out)));
        ++at;
        anyLines = false;
    }
    QVERIFY2(at == printed.size(), qPrintable(run.out));
}

// --help and the manual page say where the configuration file is looked for,
// and --help names the one this zel reads.
void tst_RemoteBuild::helpNamesTheConfigurationFileZelReads()
{
    QTemporaryDir home(m_dir.filePath(QStringLiteral("xdg-XXXXXX")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    const Run help = Zel({ QStringLiteral("--help") }, environment).finish(60000);
    QCOMPARE(help.exitCode, 0);
    const QString named = QString(help.out).replace(QLatin1Char('\n'), QLatin1Char(' '));
    QVERIFY2(named.contains(QStringLiteral(
                 "the configuration file $XDG_CONFIG_HOME/zel.conf (~/.config/zel.conf "
                 "when XDG_CONFIG_HOME is unset;")),
        qPrintable(help.out));
    QVERIFY2(named.contains(QStringLiteral("Here that file is %1/zel.conf.").arg(home.path())),
        qPrintable(help.out));
    const QFileInfo program(env("ZEL"));
    QFile page(
        program.absolutePath() + QLatin1Char('/') + program.fileName() + QStringLiteral(".1"));
    QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.fileName()));
    QVERIFY(
        QString::fromUtf8(page.readAll()).contains(QStringLiteral("$XDG_CONFIG_HOME/zel.conf")));
}

// Supplies main() with a QCoreApplication, so the tests have an event loop but need no display.
// The moc file is included after it because the class with Q_OBJECT is declared in this source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_RemoteBuild)
#include "tst_remotebuild.moc"
