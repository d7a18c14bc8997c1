// The attack table: each test is one way two users (alice and bob) or a stranger once broke
// the real zel-buildd binary, and asserts the sound outcome (and that nothing of another
// user was read or changed).

#include "auth/authstore.h"
#include "buildservice.h"
#include "http/httpfront.h"
#include "exitcode.h"
#include "testfiles.h"
#include "zipfixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both passwords hold blanks and an apostrophe, which have to survive the encoding of the sign-in
// form.
const ServiceAccount alice { "alice", "alice's long password" };
const ServiceAccount bob { "bob", "bob's other password" };
// Upper bounds for waiting, not expectations: 90 seconds for a whole build and 30 for a single
// wait on a socket or process.
constexpr int buildTimeoutMs = 90000;
constexpr int replyTimeoutMs = 30000;

// The peak resident memory of a process, in KiB.
qint64 peakMemoryKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // VmHWM is the kernel's high-water mark of resident memory. It does not fall when memory is
    // freed, so a spike between two readings still shows in the second. The line reads like
    // "VmHWM:   1234 kB", which gives 1234; -1 means that there was no such file or line.
    for (const auto& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// A raw connection from a chosen loopback address, for clients no HTTP library would be.
std::unique_ptr<QTcpSocket> connectFrom(const QString& source, int port)
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->bind(QHostAddress(source)))
        return nullptr;
    socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket;
}

// Sends a whole request on a fresh connection and returns the reply bytes.
QByteArray exchangeRaw(const QString& source, int port, const QByteArray& request)
{
    auto socket = connectFrom(source, port);
    if (!socket || !socket->waitForConnected(replyTimeoutMs))
        return {};
    socket->write(request);
    QByteArray reply;
    // Stops at the blank line after the reply head, so a connection the service keeps open costs
    // no time-out. The body may be cut short; callers can rely on the status and headers alone.
    while (socket->waitForReadyRead(replyTimeoutMs)) {
        reply += socket->readAll();
        if (reply.contains("\r\n\r\n"))
            break;
    }
    return reply;
}

// "HTTP/1.1 " is nine characters long, so the three after it are the status: "HTTP/1.1 404" gives
// 404. An empty or short reply gives 0, which no test takes for a status.
int statusOf(const QByteArray& rawReply)
{
    return rawReply.mid(9, 3).toInt();
}

// Sends a whole request on a fresh connection and returns every byte until the service
// closes it.
QByteArray exchangeToEnd(const QString& source, int port, const QByteArray& request)
{
    auto socket = connectFrom(source, port);
    if (!socket || !socket->waitForConnected(replyTimeoutMs))
        return {};
    socket->write(request);
    QByteArray reply;
    // Bytes that came together with the close may still be unread when the loop ends, so the last
    // readAll() picks them up. A service that keeps the connection open ends the loop after 30
    // silent seconds.
    while (socket->state() == QAbstractSocket::ConnectedState
        && socket->waitForReadyRead(replyTimeoutMs))
        reply += socket->readAll();
    return reply + socket->readAll();
}

// A GET from a chosen loopback address, as a browser at that address would send it.
QByteArray getFrom(const QString& source, int port, const QByteArray& pathAndQuery,
    const QByteArray& cookie = {})
{
    // Connection: close makes the service end the connection, which exchangeToEnd() waits for. The
    // Cookie line is left out altogether when there is no cookie.
    return exchangeToEnd(source, port,
        "GET " + pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            + (cookie.isEmpty() ? QByteArray() : "Cookie: " + cookie + "\r\n") + "\r\n");
}

// The value of the first Set-Cookie line with this name, up to a semicolon or the line end:
// "ZELPORTAL=abc; Path=/" gives abc. It is empty when the reply sets no such cookie. The name goes
// into the pattern as it is, so it must not hold pattern characters.
QByteArray rawCookie(const QByteArray& rawReply, const QByteArray& name)
{
    return QRegularExpression("\r\nSet-Cookie: " + QString::fromLatin1(name) + "=([^;\r]*)")
        .match(QString::fromLatin1(rawReply))
        .captured(1)
        .toLatin1();
}

// The disk the users' files below `folder` take, as allocated (a sparse file counts what it
// uses), each file once however many mounts show it. A running build's file system image
// holds the build's files; its own bookkeeping is the service's, so it is not counted.
qint64 bytesBelow(const QString& folder)
{
    qint64 bytes = 0;
    std::set<std::pair<dev_t, ino_t>> counted;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const auto path = files.next();
        // lstat() measures a link itself and not its target, and a file that vanished since the
        // listing is skipped. insert() has to come last in the condition, because it needs the
        // filled status and marks the file as counted. st_blocks counts units of 512 bytes
        // whatever the block size: a file of one 4 KiB block has 8 of them, which gives 4096.
        struct stat status {};
        if (!path.endsWith("/.volume.img")
            && ::lstat(QFile::encodeName(path).constData(), &status) == 0
            && counted.insert({ status.st_dev, status.st_ino }).second)
            bytes += qint64(status.st_blocks) * 512;
    }
    return bytes;
}

// An upload as raw bytes, so that many can be in flight at once.
QByteArray uploadRequest(const QByteArray& sessionHeader, const QByteArray& archive)
{
    // The cookie argument becomes the whole value of the Cookie line. The length is taken from the
    // archive, so the body may hold zero bytes, and Connection: close lets the reader take the end
    // of the connection for the end of the reply.
    return "POST /upload?pSet[os]=linux&pSet[qt]=5.15 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Connection: close\r\nContent-Type: application/zip\r\nCookie: "
        + sessionHeader + "\r\nContent-Length: " + QByteArray::number(archive.size())
        + "\r\n\r\n" + archive;
}

// Sends every request at once, each on its own connection, and returns the replies'
// statuses once all have ended.
QList<int> sendAtOnce(int port, const QList<QByteArray>& requests)
{
    // write() may come before the connection stands, as the socket keeps the bytes until then.
    // Replies are gathered socket by socket, so the statuses keep the order of the requests, and a
    // request that got no reply gives 0.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const auto& request : requests) {
        sockets.push_back(connectFrom(QStringLiteral("127.0.0.1"), port));
        sockets.back()->write(request);
    }
    QList<QByteArray> replies;
    for (auto& socket : sockets) {
        QByteArray reply;
        while (socket->state() != QAbstractSocket::UnconnectedState
            && socket->waitForReadyRead(replyTimeoutMs))
            reply += socket->readAll();
        replies << reply + socket->readAll();
    }
    QList<int> statuses;
    for (const auto& reply : replies)
        statuses << statusOf(reply);
    return statuses;
}

// The text has to be a valid IPv6 address, since a string that inet_pton() cannot read leaves the
// address at zero. The port stays zero too, because only addresses are compared.
sockaddr_in6 ip6(const char* text)
{
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &address.sin6_addr);
    return address;
}

// One whole attempt at the portal's form from `source`: the login page, then the password.
QByteArray attemptFrom(
    const QString& source, int port, const QByteArray& user, const QByteArray& password)
{
    // The form's ticket and the portal cookie that came with the page go back together, and from
    // the same source address, as they would from one browser.
    const auto page = getFrom(source, port, "/sso/login");
    const auto ticket = QRegularExpression(R"re(name="lt" value="(LT-[0-9a-f]+)")re")
                            .match(QString::fromLatin1(page))
                            .captured(1)
                            .toLatin1();
    // Name and password travel in the query, so blanks, quotes and signs such as & must be
    // encoded, or they would end the value early.
    return getFrom(source, port,
        "/sso/auth?lt=" + ticket + "&username=" + QUrl::toPercentEncoding(QString::fromUtf8(user))
            + "&password=" + QUrl::toPercentEncoding(QString::fromUtf8(password)),
        "ZELPORTAL=" + rawCookie(page, "ZELPORTAL"));
}

} // namespace

class TestZelBuilddAttacks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void finding01_buildSeesNothingOfOthers();
    void finding02_buildStartsWithStandardDescriptorsOnly();
    void finding03_otherUsersProjectIsUnknown();
    void finding04_slowClientsDoNotStarveOthers();
    void finding05_headerFloodIsCutWithMemoryFlat();
    void finding06_buildEndsWithEveryProcessAndWithinLimits();
    void finding07_diskIsBounded();
    void finding08_longNamesAreRefusedWithMemoryFlat();
    void finding09_usersTakeTurns();
    void finding10_ticketFloodKeepsResponsesFlat();
    void finding11_guessingIsSlowedAndNamesDoNotShow();
    void finding12_filesArePrivate();
    void finding12_ambiguousFramingIsRefused_data();
    void finding12_ambiguousFramingIsRefused();
    void finding12_loggedPathCannotForgeLines();
    void finding12_portInUseIsRefused();
    void finding13_projectsSurviveARestart();

    void second03_quotaHoldsUploadsInFlightAndBuilds();
    void second04_deepOrManyFoldersAreRefused();
    void second08_slowHeadsAndBodiesAreCut();
    void second09_loginPageFloodLeavesNothingQueued();
    void second10_othersFailuresDoNotLockAUserOut();
    void second14_restartRecountsACutBuildsDisk();
    void second15_sessionCookiesAreGuardedAndEnd();
    void second15_foreignPagesCannotUpload_data();
    void second15_foreignPagesCannotUpload();
    void second16_lenientHeadersAreRefused_data();
    void second16_lenientHeadersAreRefused();
    void second11_lightRequestsDoNotWaitForUnpacking();
    void second01_writableFileSystemsAreSized_data();
    void second01_writableFileSystemsAreSized();
    void second02_memoryIsLimitedPerBuild_data();
    void second02_memoryIsLimitedPerBuild();
    void second05_sparseStageIsRefusedQuickly();
    void second05_packingEndsAtTheDeadline();
    void second05_stopEndsThePacking();
    void second06_diskLimitIsHeldByTheFileSystem();
    void second07_buildsHaveProcessLimitsOfTheirOwn();
    void second12_serviceUsersFilesAreOutOfReach();
    void second13_hostDataIsOutOfReach_data();
    void second13_hostDataIsOutOfReach();
    void second17_stopWithBuildsRunningSparesTheParent();

    void third02_unreadableStoreRemovesNoProject_data();
    void third02_unreadableStoreRemovesNoProject();
    void third03_uploadFillingTheDiskLeavesNothing_data();
    void third04_endedProjectsCountAgainstTheQuota();
    void third03_uploadFillingTheDiskLeavesNothing();
    void third08_frontRefusesWhatItCannotFrame_data();
    void third08_frontRefusesWhatItCannotFrame();
    void third01_linkToAFifoFreesItsBuildSlot();
    void third07_installedFilesAreNeverDroppedSilently_data();
    void third07_installedFilesAreNeverDroppedSilently();

private:
    QString buildAs(
        const ServiceAccount& account, const QList<ZipEntry>& entries, HttpReply* status = nullptr);
    static QString buildAs(BuildService* service, const ServiceAccount& account,
        const QList<ZipEntry>& entries, HttpReply* status);
    // The log of a build that runs `script` (sh) in its configure step.
    static QString probeLog(BuildService* service, const QByteArray& script);

    BuildService service_;
};

void TestZelBuilddAttacks::initTestCase()
{
    const auto error = service_.start({ alice, bob }, { "--jobs", "2" });
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestZelBuilddAttacks::cleanupTestCase()
{
    // The exit code is part of the test: the shared service must still end normally after what the
    // slots did to it.
    QCOMPARE(service_.stop(), int(zelbuildd::ExitSuccess));
}

// Uploads and waits for the build; the project id, empty on failure.
QString TestZelBuilddAttacks::buildAs(BuildService* service, const ServiceAccount& account,
    const QList<ZipEntry>& entries, HttpReply* status)
{
    // Signs in anew for each build, so a test need not hold a session. When the upload is refused,
    // the id is empty and status keeps what it held before the call.
    const auto session = service->signIn(account).sessionHeader();
    const auto queued = service->upload(session, zipBytes(entries));
    if (queued.status != 200)
        return {};
    const auto project = queued.json()["project"].toString();
    const auto reply = service->waitForBuild(project, session, buildTimeoutMs);
    if (status)
        *status = reply;
    return project;
}

QString TestZelBuilddAttacks::buildAs(
    const ServiceAccount& account, const QList<ZipEntry>& entries, HttpReply* status)
{
    return buildAs(&service_, account, entries, status);
}

void TestZelBuilddAttacks::finding01_buildSeesNothingOfOthers()
{
    BuildService service;
    BuildService::Options options;
    options.accounts = { alice, bob };
    options.https = true;
    const auto error = service.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    HttpReply bobStatus;
    const auto bobProject = buildAs(&service, bob,
        { { "/b/CMakeLists.txt",
            cmakeProject("# bob-marker\ninstall(FILES CMakeLists.txt DESTINATION .)") } },
        &bobStatus);
    QCOMPARE(bobStatus.result()["status"].toString(), QString("finished"));
    const auto bobBinary = bobStatus.result()["binaries"].toArray().first().toString();
    const auto bobSession = service.signIn(bob).sessionHeader();
    const auto download = "/download?project=" + bobProject + "&file=" + bobBinary;
    const auto bobBytes = service.send("GET", download, bobSession).body;
    QVERIFY(!bobBytes.isEmpty());

    const QByteArray probe = R"sh(work="$1"; bob="$2"
echo "work: $(ls -A "$work" 2>&1 | tr '\n' ' ')"
echo "users: $(cat "$3" 2>/dev/null | wc -c)"
echo "key: $(cat "$4" 2>/dev/null | grep -c PRIVATE)"
echo "bob source: $(cat "$work/$bob/src/CMakeLists.txt" 2>/dev/null | grep -c bob-marker)"
for f in "$work/$bob/out/"*; do echo alice > "$f" 2>/dev/null && echo "wrote: $f"; done
echo "service visible: $(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' '\n' | grep -c -- '[-]-users')"
echo "user: $(id -u)"
)sh";
    const auto arguments = QStringList { service.workFolder(), bobProject,
        service.folder() + "/users", service.folder() + "/key.pem" }
                               .join(' ')
                               .toUtf8();
    HttpReply aliceStatus;
    buildAs(&service, alice,
        { { "/a/CMakeLists.txt",
              cmakeProject("execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/probe.sh " + arguments
                  + " OUTPUT_VARIABLE out)\nmessage(STATUS \"${out}\")") },
            { "/a/probe.sh", probe } },
        &aliceStatus);
    const auto log = aliceStatus.result()["log"].toString();
    QVERIFY2(aliceStatus.result()["status"] == "finished", qPrintable(log));
    QVERIFY2(log.contains("users: 0\n") && log.contains("key: 0\n")
            && log.contains("bob source: 0\n") && log.contains("service visible: 0\n"),
        qPrintable(log));
    QVERIFY2(!log.contains("wrote:") && !log.contains(bobProject + ' '), qPrintable(log));
    QCOMPARE(service.send("GET", download, bobSession).body, bobBytes);

    // The archive of the installed files is packed outside the sandbox: a link in it must
    // not lead the packer to a file the build could not read.
    HttpReply linkStatus;
    buildAs(&service, alice,
        { { "/a/CMakeLists.txt",
            cmakeProject("install(CODE \"file(MAKE_DIRECTORY "
                         "\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX})\nfile(CREATE_LINK "
                + service.folder().toUtf8()
                + "/users \\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX}/users.txt SYMBOLIC)\")") } },
        &linkStatus);
    QCOMPARE(linkStatus.result()["status"].toString(), QString("failed"));
    QVERIFY2(linkStatus.result()["log"].toString().contains("a link that leads out"),
        qPrintable(linkStatus.result()["log"].toString()));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

// Looks at inherited descriptors from three sides: what a build step finds open, what a new
// service takes over from this test process, and whether the shared service marks its own
// descriptors close-on-exec.
void TestZelBuilddAttacks::finding02_buildStartsWithStandardDescriptorsOnly()
{
    HttpReply status;
    buildAs(alice,
        { { "/p/CMakeLists.txt",
            // The shell's own list, without a pipeline (whose ends it holds while starting
            // it) and without the shell handing itself over to ls.
            cmakeProject("execute_process(COMMAND sh -c \"ls /proc/$$/fd; true\" "
                         "OUTPUT_VARIABLE fds)\nstring(REPLACE \"\\n\" \" \" fds \"${fds}\")\n"
                         "message(STATUS \"fds: [${fds}]\")") } },
        &status);
    const auto log = status.result()["log"].toString();
    QVERIFY2(status.result()["status"] == "finished", qPrintable(log));
    // The three lines joined by blanks give "0 1 2 " with a blank at the end. A further descriptor
    // would stand before the closing bracket and break the match.
    QVERIFY2(log.contains("fds: [0 1 2 ]"), qPrintable(log));

    // Qt 5's network layer holds sockets without close-on-exec for a moment in a thread of
    // its own; one open while a service starts must not reach the service.
    const int leaky = ::socket(AF_INET, SOCK_DGRAM, 0);
    QVERIFY(leaky >= 0);
    // Such a link reads like "socket:[12345]". Qt may put the folder's path in front of it, so
    // only the part after the last slash is compared; that makes links from two different /proc
    // folders comparable.
    const auto socketOf = [](const QString& link) { return QFileInfo(link).symLinkTarget().section('/', -1); };
    const auto leakyTarget = socketOf(QStringLiteral("/proc/self/fd/%1").arg(leaky));
    BuildService started;
    // The socket is closed only after start() has returned, so it was open during the whole
    // launch. It is closed before the first check, so a failing one does not leave it behind.
    const auto error = started.start();
    ::close(leaky);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto startedFolder = QStringLiteral("/proc/%1/fd").arg(started.processId());
    // QDir::System is needed because links to sockets and pipes lead to no regular file and would
    // be missing from the list.
    for (const auto& fd : QDir(startedFolder).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files))
        QVERIFY2(socketOf(startedFolder + '/' + fd) != leakyTarget, qPrintable(fd + " -> " + leakyTarget));
    QCOMPARE(started.stop(), int(zelbuildd::ExitSuccess));

    // The service's own descriptors are close-on-exec from the start: its sockets, event
    // descriptors, files and its wake-up pipe (the pipe it holds both ends of). Others
    // were inherited from whoever started it.
    const auto descriptors = QStringLiteral("/proc/%1/fd").arg(service_.processId());
    // Both ends of a pipe show the same "pipe:[n]" target. A count of 2 thus marks a pipe the
    // service holds at both ends, while one end of a pipe to its parent counts 1.
    QMap<QString, int> pipeEnds;
    QStringList open;
    for (const auto& fd :
        QDir(descriptors).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        const auto target = QFileInfo(descriptors + '/' + fd).symLinkTarget();
        // Descriptors 0 to 2 are the standard ones, which are meant to be passed on, so only those
        // above them are tested.
        if (fd.toInt() > 2)
            open << fd;
        if (target.contains("pipe:"))
            ++pipeEnds[target];
    }
    for (const auto& fd : open) {
        const auto target = QFileInfo(descriptors + '/' + fd).symLinkTarget();
        const bool own = target.contains("socket:") || target.contains("anon_inode:")
            || target.startsWith(service_.workFolder()) || pipeEnds.value(target) == 2;
        if (!own)
            continue;
        QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(service_.processId()).arg(fd));
        QVERIFY(info.open(QIODevice::ReadOnly));
        // fdinfo gives the flags in octal, hence the base 8 below: "02100002" has the 02000000 bit
        // set and passes, "0100002" does not.
        const auto flags = QRegularExpression("flags:\\s*([0-7]+)")
                               .match(QString::fromLatin1(info.readAll()))
                               .captured(1);
        constexpr int closeOnExec = 02000000;
        QVERIFY2(flags.toInt(nullptr, 8) & closeOnExec, qPrintable(fd + " -> " + target));
    }
}

// Asks for Alice's project as bob and compares the answer with one for an id that belongs to
// nobody. The bodies must be equal to the byte, because a difference would tell bob that the id is
// in use.
void TestZelBuilddAttacks::finding03_otherUsersProjectIsUnknown()
{
    HttpReply status;
    const auto project = buildAs(alice,
        { { "/p/CMakeLists.txt", cmakeProject("install(FILES CMakeLists.txt DESTINATION .)") } },
        &status);
    QCOMPARE(status.result()["status"].toString(), QString("finished"));
    const auto binary = status.result()["binaries"].toArray().first().toString();
    const auto bobSession = service_.signIn(bob).sessionHeader();
    const QString unknown = "0123456789abcdef0123456789abcdef";

    const auto foreignStatus = service_.send("GET", "/status?project=" + project, bobSession);
    const auto unknownStatus = service_.send("GET", "/status?project=" + unknown, bobSession);
    QCOMPARE(foreignStatus.status, 404);
    QCOMPARE(foreignStatus.body, unknownStatus.body);
    // A build log holds its cmake command lines, so this word would show that part of Alice's log
    // came along.
    QVERIFY(!foreignStatus.body.contains("cmake"));

    const auto foreignDownload
        = service_.send("GET", "/download?project=" + project + "&file=" + binary, bobSession);
    const auto unknownDownload
        = service_.send("GET", "/download?project=" + unknown + "&file=" + binary, bobSession);
    QCOMPARE(foreignDownload.status, 404);
    QCOMPARE(foreignDownload.body, unknownDownload.body);

    // The owner's download proves that the address is right, so the 404 replies above are owed to
    // the user who asked and not to a wrong file name.
    const auto aliceSession = service_.signIn(alice).sessionHeader();
    QCOMPARE(service_.send("GET", "/download?project=" + project + "&file=" + binary, aliceSession)
                 .status,
        200);
}

// Holds 300 unfinished requests open, 60 from each of five addresses, and then times one ordinary
// request. The second part opens 100 connections from a single address to reach the limit per
// address.
void TestZelBuilddAttacks::finding04_slowClientsDoNotStarveOthers()
{
    // Hundreds of connections from a few addresses, each stuck in its request head.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int address = 10; address < 15; ++address) {
        for (int i = 0; i < 60; ++i) {
            auto socket = connectFrom(QStringLiteral("127.0.0.%1").arg(address), service_.port());
            QVERIFY(socket);
            slow.push_back(std::move(socket));
        }
    }
    for (auto& socket : slow) {
        QVERIFY(socket->waitForConnected(replyTimeoutMs));
        // There is no blank line after these headers, so the service cannot answer yet. The
        // further header line half a second later keeps the connections from looking idle.
        socket->write("GET /sso/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n");
        socket->flush();
    }
    QTest::qWait(500);
    for (auto& socket : slow) {
        socket->write("X-Slower: 2\r\n");
        socket->flush();
    }

    QElapsedTimer clock;
    clock.start();
    // This address is used by none of the slow clients, so a delay here could only come from
    // something all clients share.
    const auto reply = exchangeRaw(QStringLiteral("127.0.0.2"), service_.port(),
        "GET /sso/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto elapsed = clock.elapsed();
    qInfo("a normal client under %d slow connections: answered in %lld ms", int(slow.size()),
        elapsed);
    QCOMPARE(statusOf(reply), 200);
    QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));

    // One address cannot hold more than its share of connections.
    std::vector<std::unique_ptr<QTcpSocket>> greedy;
    // At least 30 of the 100 must end up closed, so the service may keep 70 at most. The system
    // completes a connection before the service has looked at it, so waitForConnected() succeeds
    // even for those that are dropped a moment later.
    for (int i = 0; i < 100; ++i) {
        greedy.push_back(connectFrom(QStringLiteral("127.0.0.20"), service_.port()));
        QVERIFY(greedy.back()->waitForConnected(replyTimeoutMs));
        greedy.back()->write("GET /sso/login HTTP/1.1\r\n");
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        std::count_if(greedy.begin(), greedy.end(),
            [](const auto& socket) { return socket->state() == QAbstractSocket::UnconnectedState; })
            >= 30,
        replyTimeoutMs);
}

void TestZelBuilddAttacks::finding05_headerFloodIsCutWithMemoryFlat()
{
    const auto peakBefore = peakMemoryKiB(service_.processId());
    QVERIFY(peakBefore > 0);
    auto socket = connectFrom(QStringLiteral("127.0.0.3"), service_.port());
    QVERIFY(socket->waitForConnected(replyTimeoutMs));
    socket->write("GET /sso/login HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // One block of 4096 header lines, sent again and again. Each line is tiny, so a limit on the
    // length of a line would not stop the flood; a limit on the whole head must.
    QByteArray lines;
    for (int i = 0; i < 4096; ++i)
        lines += "X-Flood-" + QByteArray::number(i) + ": x\r\n";
    // 4 million header lines at most; the service hangs up long before.
    QByteArray reply;
    for (int sent = 0; sent < 4000000 && socket->state() == QAbstractSocket::ConnectedState;
         sent += 4096) {
        socket->write(lines);
        socket->waitForBytesWritten(1000);
        // The service may hang up during the write, so the device is checked before it is read.
        if (socket->isOpen())
            reply += socket->readAll();
    }
    if (socket->waitForReadyRead(1000))
        reply += socket->readAll();
    const auto peakAfter = peakMemoryKiB(service_.processId());
    qInfo("peak memory before the header flood %lld KiB, after %lld KiB", peakBefore, peakAfter);
    // No reply at all is accepted too: when the service closes with flood data still unread, the
    // reset can discard the answer on its way.
    QVERIFY2(reply.isEmpty() || statusOf(reply) == 431 || statusOf(reply) == 413,
        reply.left(200).constData());
    QVERIFY(socket->state() != QAbstractSocket::ConnectedState || socket->waitForDisconnected());
    // The readings are in KiB, so the peak may grow by less than 16 MiB while millions of header
    // lines are offered.
    QVERIFY2(peakAfter - peakBefore < 16 * 1024, qPrintable(QString::number(peakAfter)));
    QCOMPARE(service_.send("GET", "/sso/login").status, 200);
}

void TestZelBuilddAttacks::finding06_buildEndsWithEveryProcessAndWithinLimits()
{
    // Leaves two sleepers behind, one in a session of its own and one as a background child, and
    // then prints the limits in force. The odd lengths 241 and 242 are the marks by which they are
    // found later. Their streams go to /dev/null, so that they do not hold the step's output open.
    const QByteArray runaway = R"sh(setsid -f sleep 241 </dev/null >/dev/null 2>&1
(exec </dev/null >/dev/null 2>&1; sleep 242) &
grep -E "Max (processes|file size|address space|cpu time)" /proc/self/limits
)sh";
    HttpReply status;
    buildAs(alice,
        { { "/p/CMakeLists.txt",
              cmakeProject("execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/runaway.sh)\n"
                           "file(DOWNLOAD http://127.0.0.1:"
                  + QByteArray::number(service_.port())
                  + "/sso/login ${CMAKE_BINARY_DIR}/page STATUS got TIMEOUT 5)\n"
                    "message(STATUS \"loopback: ${got}\")") },
            { "/p/runaway.sh", runaway } },
        &status);
    const auto log = status.result()["log"].toString();
    QVERIFY2(status.result()["status"] == "finished", qPrintable(log));
    // STATUS gives a list of code and text, and code 0 is success. "loopback: 0;" would mean that
    // the build had reached the service's own port.
    QVERIFY2(!log.contains("loopback: 0;"), qPrintable(log));
    for (const auto& limit : { "Max processes", "Max file size", "Max address space" }) {
        // Soft and hard limit stand on the same line, so the word "unlimited" in either place
        // fails the check, as does a line that is missing.
        const auto line = QRegularExpression(QString(limit) + "[^\n]*").match(log).captured();
        QVERIFY2(!line.isEmpty() && !line.contains("unlimited"), qPrintable(log));
    }

    // /proc gives the arguments with a zero byte after each, so the length is passed along: 5 + 1
    // + 3 + 1 = 10 for "sleep" and "241". The literal is split in two because \0 followed by 24
    // would be read as one octal escape.
    const auto runawayLeft = [] {
        for (const auto& pid : QDir("/proc").entryList({ "[0-9]*" }, QDir::Dirs)) {
            QFile cmdline("/proc/" + pid + "/cmdline");
            if (cmdline.open(QIODevice::ReadOnly)) {
                const auto argv = cmdline.readAll();
                if (argv
                        == QByteArray("sleep\0"
                                      "241\0",
                            10)
                    || argv
                        == QByteArray("sleep\0"
                                      "242\0",
                            10))
                    return true;
            }
        }
        return false;
    };
    // The end of the build and the disappearance of its last process need not fall together, so
    // five seconds are allowed.
    QTRY_VERIFY_WITH_TIMEOUT(!runawayLeft(), 5000);
}

void TestZelBuilddAttacks::finding12_ambiguousFramingIsRefused_data()
{
    // Each row is one or more whole header lines that leave the end of the body open to two
    // readings, or name a coding other than plain chunked. The test puts them into an otherwise
    // identical request.
    QTest::addColumn<QByteArray>("head");

    QTest::newRow("two different Content-Length")
        << QByteArray("Content-Length: 4\r\nContent-Length: 40\r\n");
    // When chunked is not the last coding, the chunks do not tell where a request body ends.
    QTest::newRow("chunked, identity") << QByteArray("Transfer-Encoding: chunked, identity\r\n");
    QTest::newRow("gzip coding") << QByteArray("Transfer-Encoding: gzip\r\n");
    QTest::newRow("length and chunked")
        << QByteArray("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n");
}

void TestZelBuilddAttacks::finding12_ambiguousFramingIsRefused()
{
    QFETCH(QByteArray, head);
    const auto session = service_.signIn(alice).sessionHeader();
    // The body is a complete chunked message: one chunk of four bytes and the closing zero chunk.
    // A reader that went by a length of 4 would stop after the digit, its line end and the P, and
    // take the rest for something else.
    const auto reply = exchangeRaw(QStringLiteral("127.0.0.1"), service_.port(),
        "POST /upload?pSet[os]=linux&pSet[qt]=5.15 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
            + session + "\r\n" + head + "\r\n4\r\nPK\3\4\r\n0\r\n\r\n");
    QCOMPARE(statusOf(reply), 400);
}

void TestZelBuilddAttacks::finding12_loggedPathCannotForgeLines()
{
    exchangeRaw(QStringLiteral("127.0.0.1"), service_.port(),
        "GET /x%0aGET%20/forged%20200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(
        service_.errors().contains("GET /x\\x0aGET /forged 200 404 "), replyTimeoutMs);
    QVERIFY(!service_.errors().contains("\nGET /forged 200"));
}

void TestZelBuilddAttacks::finding12_portInUseIsRefused()
{
    BuildService second;
    const auto error = second.start({ alice }, { "--port", QString::number(service_.port()) });
    QVERIFY2(error.contains("the port is in use"), qPrintable(error));
    QCOMPARE(second.stop(), int(zelbuildd::ExitRuntimeError));
    QCOMPARE(service_.send("GET", "/sso/login").status, 200);
}

void TestZelBuilddAttacks::finding07_diskIsBounded()
{
    const auto session = service_.signIn(alice).sessionHeader();
    const auto bomb
        = overlappingZip({ "/p/CMakeLists.txt", QByteArray(10 * 1024 * 1024, '\0') }, 200);
    QVERIFY(bomb.size() < 100 * 1024);
    const auto refused = service_.upload(session, bomb);
    QCOMPARE(refused.status, 400);
    QVERIFY2(
        refused.result()["log"].toString().contains("entries overlap"), refused.body.constData());
    QCOMPARE(QDir(service_.workFolder() + "/.incoming")
                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList());

    // Of an ended build only its result stays on disk.
    const auto project = buildAs(alice,
        { { "/p/CMakeLists.txt", cmakeProject("install(FILES CMakeLists.txt DESTINATION .)") } });
    QVERIFY(!project.isEmpty());
    QCOMPARE(QDir(service_.workFolder() + '/' + project)
                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList { "out" });

    BuildService small;
    const auto error = small.start({ alice, bob }, { "--quota", "1", "--keep", "2" });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QByteArray noise;
    for (int i = 0; i < 2 * 1024 * 1024 / 16; ++i)
        noise += QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Md5);
    const auto over = small.upload(small.signIn(alice).sessionHeader(),
        zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) }, { "/p/noise", noise } }));
    QCOMPARE(over.status, 507);
    QVERIFY2(over.json()["error"].toString().contains("quota"), over.body.constData());

    // Ended projects are removed after the retention time.
    const auto bobSession = small.signIn(bob).sessionHeader();
    const auto queued
        = small.upload(bobSession, zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } }));
    QCOMPARE(queued.status, 200);
    const auto kept = queued.json()["project"].toString();
    QCOMPARE(
        small.waitForBuild(kept, bobSession).result()["status"].toString(), QString("finished"));
    QTRY_COMPARE_WITH_TIMEOUT(
        small.send("GET", "/status?project=" + kept, bobSession).status, 404, 15000);
    // The record goes first, then the folder.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(small.workFolder() + '/' + kept), 15000);
    QCOMPARE(small.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::finding08_longNamesAreRefusedWithMemoryFlat()
{
    const auto session = service_.signIn(alice).sessionHeader();
    QList<ZipEntry> entries { { "/p/CMakeLists.txt", cmakeProject({}) } };
    // 300 names of some 60,000 letters each, on entries without data. The number in front keeps
    // the names distinct.
    for (int i = 0; i < 300; ++i)
        entries.append({ "/p/" + QString::number(i) + QString(60000, 'n'), {} });
    const auto archive = zipBytes(entries);
    const auto peakBefore = peakMemoryKiB(service_.processId());
    const auto refused = service_.upload(session, archive);
    const auto peakAfter = peakMemoryKiB(service_.processId());
    qInfo("peak memory before %d long names %lld KiB, after %lld KiB", int(entries.size()),
        peakBefore, peakAfter);
    QCOMPARE(refused.status, 400);
    QVERIFY2(refused.result()["log"].toString().contains("directory is larger than the limit"),
        refused.body.constData());
    // A zip holds each name twice, in the entry's own header and in the directory. That makes
    // about 36 MB here, so a service that kept the whole upload in memory would likely pass this
    // bound of 32 MiB.
    QVERIFY2(peakAfter - peakBefore < 32 * 1024, qPrintable(QString::number(peakAfter)));

    // With a single long name the directory is small, so the limit on one name has to catch it,
    // with a message of its own. 65,003 characters still fit the 16-bit length field of the
    // format.
    const auto oneLong = service_.upload(session,
        zipBytes(
            { { "/p/CMakeLists.txt", cmakeProject({}) }, { "/p/" + QString(65000, 'n'), {} } }));
    QCOMPARE(oneLong.status, 400);
    QVERIFY2(oneLong.result()["log"].toString().contains("longer than"), oneLong.body.constData());
}

void TestZelBuilddAttacks::finding09_usersTakeTurns()
{
    BuildService service;
    // Each step waits until the test lets it go on, so the order below does not depend on
    // how long anything takes.
    QTemporaryDir scratch;
    const auto error = service.start({ alice, bob },
        { "--jobs", "1", "--waiting-per-user", "2", "--targets",
            BuildService::writeWaitingTargets(scratch.path()) });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto archive = zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } });
    const auto bobSession = service.signIn(bob).sessionHeader();
    const auto statusOfProject = [&service](const QString& project, const QByteArray& session) {
        return service.send("GET", "/status?project=" + project, session)
            .result()["status"]
            .toString();
    };
    QStringList bobProjects;
    QList<QJsonValue> ahead;
    for (int i = 0; i < 3; ++i) {
        const auto queued = service.upload(bobSession, archive);
        QCOMPARE(queued.status, 200);
        bobProjects << queued.json()["project"].toString();
        ahead << queued.result()["ahead"];
        if (i == 0)
            QTRY_VERIFY_WITH_TIMEOUT(service.stepStarted(bobProjects[0], bobSession), 20000);
    }
    // Each waiting build is told how many start before it.
    QCOMPARE(ahead, (QList<QJsonValue> { 0, 0, 1 }));
    // One running and two waiting is bob's share.
    QCOMPARE(service.upload(bobSession, archive).status, 429);

    const auto aliceSession = service.signIn(alice).sessionHeader();
    const auto aliceQueued = service.upload(aliceSession, archive);
    QCOMPARE(aliceQueued.status, 200);
    const auto aliceProject = aliceQueued.json()["project"].toString();
    // Alice's turn comes before bob's next: his waiting builds are one further back.
    const auto aheadOf = [&service](const QString& project, const QByteArray& session) {
        return service.send("GET", "/status?project=" + project, session).result().value("ahead");
    };
    QCOMPARE(aliceQueued.result()["ahead"], QJsonValue(0));
    QCOMPARE(aheadOf(bobProjects[0], bobSession), QJsonValue(QJsonValue::Undefined));
    QCOMPARE(aheadOf(bobProjects[1], bobSession), QJsonValue(1));
    QCOMPARE(aheadOf(bobProjects[2], bobSession), QJsonValue(2));
    QVERIFY(service.releaseBuild(aliceProject));
    QVERIFY(service.releaseBuild(bobProjects[0]));
    const auto aliceResult = service.waitForBuild(aliceProject, aliceSession, buildTimeoutMs);
    QCOMPARE(aliceResult.result()["status"].toString(), QString("finished"));
    // Alice's build ran right after bob's first, before his second.
    QCOMPARE(statusOfProject(bobProjects[0], bobSession), QString("finished"));
    QVERIFY(statusOfProject(bobProjects[1], bobSession) != "finished");
    QCOMPARE(statusOfProject(bobProjects[2], bobSession), QString("queued"));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::finding10_ticketFloodKeepsResponsesFlat()
{
    const auto session = service_.signIn(alice).sessionHeader();
    const auto medianMs = [&] {
        std::vector<qint64> times;
        for (int i = 0; i < 15; ++i)
            times.push_back(service_.send("GET", "/properties", session).elapsedMs);
        // The median of 15 is the eighth after sorting, times[7], so up to seven slow outliers do
        // not move it.
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    const auto before = medianMs();

    constexpr int floodSize = 5000;
    QNetworkAccessManager flooder;
    int answered = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < floodSize; ++i) {
        QNetworkReply* reply = flooder.get(QNetworkRequest(service_.url("/sso/login")));
        // Only status 200 counts, so a page that was refused keeps the total below floodSize and
        // lets the wait for all of them fail. The reply deletes itself once control is back in the
        // event loop.
        connect(reply, &QNetworkReply::finished, reply, [reply, &answered] {
            answered += reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
            reply->deleteLater();
        });
    }
    // Measuring starts when more than half of the pages have been answered: by then many tickets
    // have been given out, and the remaining requests can still compete with the measured ones.
    QTRY_VERIFY_WITH_TIMEOUT(answered > floodSize / 2, 120000);
    const auto during = medianMs();
    QTRY_COMPARE_WITH_TIMEOUT(answered, floodSize, 120000);
    const auto floodMs = clock.elapsed();
    const auto after = medianMs();
    QString ticket;
    QElapsedTimer pageClock;
    pageClock.start();
    // One more login page after the flood, timed by itself, because this is the request that adds
    // to whatever the flood left behind.
    service_.fetchLoginForm(&ticket);
    const auto pageMs = pageClock.elapsed();
    qInfo("/properties median %lld ms before, %lld ms during and %lld ms after %d login pages "
          "(%lld ms in all); a login page after it: %lld ms",
        before, during, after, floodSize, floodMs, pageMs);
    QVERIFY(!ticket.isEmpty());
    QVERIFY2(during < 100 && after < 50 && pageMs < 50, "responses stay flat under a ticket flood");
}

void TestZelBuilddAttacks::finding11_guessingIsSlowedAndNamesDoNotShow()
{
    BuildService service;
    const auto error = service.start({ alice }, {});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto attempt = [&service](const QByteArray& user, const QByteArray& password) {
        QString ticket;
        const auto cookie = service.fetchLoginForm(&ticket).cookie("ZELPORTAL");
        return service.authenticate(ticket, user, password, cookie);
    };

    // Within the free failures: a known name costs what an unknown one does. Busy cores only
    // ever add time, so the quickest of several tries of each is what the service spends;
    // alice's sign-in clears the failures between rounds, and each round's unknown name is
    // new. The last round leaves four failures, which the guesses below start from.
    qint64 known = std::numeric_limits<qint64>::max();
    qint64 unknown = known;
    const int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        const int tries = round == rounds - 1 ? 2 : 1;
        const auto stranger = "mallory" + QByteArray::number(round);
        for (int i = 0; i < tries; ++i) {
            known = std::min(known, attempt("alice", "guess").elapsedMs);
            unknown = std::min(unknown, attempt(stranger, "guess").elapsedMs);
        }
        if (round < rounds - 1)
            QVERIFY(!attempt("alice", alice.password).cookie("ZELSSO").isEmpty());
    }
    qInfo("a wrong password for a known user took %lld ms, for an unknown one %lld ms (the "
          "quickest of %d each)",
        known, unknown, rounds + 1);
    QVERIFY2(unknown * 2 > known && known * 2 > unknown, "the reply time tells no names");

    QElapsedTimer clock;
    clock.start();
    int refused = 0;
    for (int i = 0; i < 20; ++i)
        refused
            += attempt("alice", "guess " + QByteArray::number(i)).body.contains("Too many failed");
    qInfo("20 further guesses took %lld ms, %d of them turned away unchecked", clock.elapsed(),
        refused);
    QVERIFY(refused >= 19);
    const auto right = attempt("alice", alice.password);
    QVERIFY(right.cookie("ZELSSO").isEmpty());
    QVERIFY(right.body.contains("Too many failed sign-ins"));
    QTRY_VERIFY_WITH_TIMEOUT(!attempt("alice", alice.password).cookie("ZELSSO").isEmpty(), 10000);
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::finding12_filesArePrivate()
{
    const auto project = buildAs(alice,
        { { "/p/CMakeLists.txt", cmakeProject("install(FILES CMakeLists.txt DESTINATION .)") } });
    QVERIFY(!project.isEmpty());
    const QFileInfo work(service_.workFolder());
    // Qt also reports the rights of the current user, as ReadUser, WriteUser and ExeUser. They are
    // masked out so that owner, group and others remain, and the expected result is mode 0700.
    QCOMPARE(work.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDirIterator files(
        service_.workFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo file(files.next());
        QVERIFY2(
            !(file.permissions()
                & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)),
            qPrintable(file.filePath()));
    }

    // QTemporaryDir makes a folder that only its owner can enter. Opened up to 0755, it leaves the
    // mode of the users file, 0604, as the thing to be judged.
    QTemporaryDir open;
    QFile::setPermissions(open.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::ExeOther);
    const auto users = open.filePath("users");
    QFile file(users);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(BuildService::userLine(alice));
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QProcess process;
    process.start(BuildService::binary(), { "--users", users, "--port", "0" });
    // The process has to refuse and end by itself; a service that started in spite of the file
    // would run into this time-out.
    QVERIFY(process.waitForFinished(replyTimeoutMs));
    QCOMPARE(process.exitCode(), int(zelbuildd::ExitUsageError));
    QVERIFY(process.readAllStandardError().contains("readable by its owner only"));
}

void TestZelBuilddAttacks::finding13_projectsSurviveARestart()
{
    QTemporaryDir work;
    BuildService first;
    BuildService::Options options;
    options.accounts = { alice, bob };
    options.workFolder = work.filePath("work");
    auto error = first.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    HttpReply finished;
    const auto done = buildAs(&first, alice,
        { { "/p/CMakeLists.txt", cmakeProject("install(FILES CMakeLists.txt DESTINATION .)") } },
        &finished);
    QCOMPARE(finished.result()["status"].toString(), QString("finished"));
    const auto binary = finished.result()["binaries"].toArray().first().toString();
    const auto download = "/download?project=" + done + "&file=" + binary;
    auto session = first.signIn(alice).sessionHeader();
    const auto bytes = first.send("GET", download, session).body;
    QVERIFY(!bytes.isEmpty());
    const auto running = first.upload(session,
        zipBytes({ { "/p/CMakeLists.txt", cmakeProject("execute_process(COMMAND sleep 60)") } }));
    const auto cut = running.json()["project"].toString();
    QTRY_COMPARE_WITH_TIMEOUT(
        first.send("GET", "/status?project=" + cut, session).result()["status"].toString(),
        QString("building"), 20000);
    first.kill();
    // What a service killed mid-upload leaves behind.
    QVERIFY(writeFile(options.workFolder + "/.incoming/half.body", "PK"));
    QVERIFY(QDir().mkpath(options.workFolder + "/0123456789abcdef0123456789abcdef/src"));

    BuildService second;
    error = second.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    session = second.signIn(alice).sessionHeader();
    QCOMPARE(second.send("GET", "/status?project=" + done, session).result()["status"].toString(),
        QString("finished"));
    QCOMPARE(second.send("GET", download, session).body, bytes);
    const auto cutReply = second.send("GET", "/status?project=" + cut, session);
    const auto cutStatus = cutReply.result();
    QVERIFY2(cutStatus["status"] == "failed", cutReply.body.constData());
    QVERIFY2(cutStatus["log"].toString().contains("the service restarted"),
        qPrintable(cutStatus["log"].toString()));
    // Nor does the cut build's disk image stay to count against alice's quota.
    const auto cutFolder = options.workFolder + '/' + cut;
    QVERIFY(!QFileInfo::exists(cutFolder + "/.volume.img"));
    QVERIFY(!QFileInfo::exists(cutFolder + "/.volume"));
    const auto bobSession = second.signIn(bob).sessionHeader();
    QCOMPARE(second.send("GET", "/status?project=" + done, bobSession).status, 404);
    QStringList kept { cut, done };
    kept.sort();
    QCOMPARE(QDir(options.workFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot), kept);
    // Set aside, never removed: it could be a project a store put back from a backup forgot.
    QVERIFY(QDir(options.workFolder + "/.orphaned/0123456789abcdef0123456789abcdef/src").exists());
    QVERIFY(QDir(options.workFolder + "/.incoming").isEmpty());
    QCOMPARE(second.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second03_quotaHoldsUploadsInFlightAndBuilds()
{
    BuildService service;
    BuildService::Options options;
    options.accounts = { alice };
    options.arguments = QStringList { "--quota", "100", "--waiting-per-user", "20" };
    QByteArray session;
    auto error = service.startSignedIn(options, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto inflating = [](int mebibytes, const QByteArray& body) {
        return zipBytes({ { "/p/CMakeLists.txt", cmakeProject(body) },
            { "/p/zeros", QByteArray(mebibytes << 20, 0) } });
    };
    const auto bomb = inflating(150, {});
    QVERIFY(bomb.size() < 1 << 20);
    const auto refused = service.upload(session, bomb);
    QVERIFY2(refused.status == 507, refused.body.constData());

    // Twelve sent at once that each fit alone: together they hold no more than the quota.
    const auto part = uploadRequest(session, inflating(40, "execute_process(COMMAND sleep 30)"));
    const auto statuses = sendAtOnce(service.port(), QList<QByteArray>() << part << part << part
            << part << part << part << part << part << part << part << part << part);
    const auto accepted = statuses.count(200);
    qInfo("12 uploads of 40 MiB each at once under a quota of 100 MiB: %d accepted, %d refused "
          "for the quota, %lld MiB in the work folder",
        int(accepted), int(statuses.count(507)), bytesBelow(service.workFolder()) >> 20);
    QVERIFY2(accepted >= 1 && accepted <= 2, qPrintable(QString::number(accepted)));
    QCOMPARE(statuses.count(507), 12 - accepted);
    QVERIFY(bytesBelow(service.workFolder()) <= qint64(100) << 20);
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));

    // What a running build writes counts as well.
    BuildService building;
    QByteArray buildSession;
    error = building.startSignedIn(options, &buildSession);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(building
                 .upload(buildSession,
                     zipBytes({ { "/p/CMakeLists.txt",
                         cmakeProject("execute_process(COMMAND dd if=/dev/zero of=big bs=1M "
                                      "count=70)\nexecute_process(COMMAND sleep 30)") } }))
                 .status,
        200);
    // Not a zip, so it never stays; only the quota can refuse it before its body is read.
    const QByteArray noise(35 << 20, 'x');
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    while ((status = building.upload(buildSession, noise).status) != 507 && clock.elapsed() < 30000)
        QTest::qWait(200);
    QCOMPARE(status, 507);
    QCOMPARE(building.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second04_deepOrManyFoldersAreRefused()
{
    const auto session = service_.signIn(alice).sessionHeader();
    QList<ZipEntry> deep { { "/p/CMakeLists.txt", cmakeProject({}) } };
    for (int i = 0; i < 20; ++i)
        deep.append({ "/p/" + QString("d/").repeated(1940) + QString::number(i), "x" });
    QElapsedTimer clock;
    clock.start();
    const auto deepReply = service_.upload(session, zipBytes(deep));
    qInfo("20 entries 1,940 folders deep: answered %d in %lld ms", deepReply.status,
        clock.elapsed());
    QCOMPARE(deepReply.status, 400);
    QVERIFY2(deepReply.result()["log"].toString().contains("folders deep"), deepReply.body);

    QList<ZipEntry> wide { { "/p/CMakeLists.txt", cmakeProject({}) } };
    for (int i = 0; i < 20001; ++i)
        wide.append({ "/p/" + QString::number(i) + "/f", {} });
    clock.restart();
    const auto wideReply = service_.upload(session, zipBytes(wide));
    qInfo("20,001 files in folders of their own: answered %d in %lld ms", wideReply.status,
        clock.elapsed());
    QCOMPARE(wideReply.status, 400);
    QVERIFY2(wideReply.result()["log"].toString().contains("more than 20000 folders"),
        wideReply.body);

    // Each folder takes a block of disk, empty or not.
    BuildService small;
    const auto error = small.start({ alice }, { "--quota", "1" });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QList<ZipEntry> empty { { "/p/CMakeLists.txt", cmakeProject({}) } };
    for (int i = 0; i < 400; ++i)
        empty.append({ "/p/" + QString::number(i) + "/f", {} });
    const auto emptyReply = small.upload(small.signIn(alice).sessionHeader(), zipBytes(empty));
    QVERIFY2(emptyReply.status == 507, emptyReply.body.constData());
    QCOMPARE(small.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second08_slowHeadsAndBodiesAreCut()
{
    BuildService service;
    const auto error = service.start({ alice }, { "--head-timeout", "2" });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(connectFrom(QStringLiteral("127.0.0.%1").arg(60 + i % 4), service.port()));
        QVERIFY(slow.back()->waitForConnected(replyTimeoutMs));
        slow.back()->write("GET /sso/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    auto body = connectFrom(QStringLiteral("127.0.0.64"), service.port());
    QVERIFY(body->waitForConnected(replyTimeoutMs));
    body->write("POST /sso/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n");
    // A byte every 300 ms: never silent for long, so only a deadline or a rate ends them.
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, [&] {
        for (auto& socket : slow) {
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write("x");
        }
        if (body->state() == QAbstractSocket::ConnectedState)
            body->write("x");
    });
    trickle.start(300);
    const auto connected = [&] {
        return std::count_if(slow.begin(), slow.end(),
                   [](const auto& socket) {
                       return socket->state() == QAbstractSocket::ConnectedState;
                   })
            + (body->state() == QAbstractSocket::ConnectedState);
    };
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected(), 0l, 20000);
    qInfo("40 trickled heads and a trickled body cut after %lld ms (head time-out 2 s)",
        clock.elapsed());
    QCOMPARE(service.send("GET", "/sso/login").status, 200);
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));

    // Connections are counted per IPv6 /64, the share of one subscriber.
    const auto group = [](const sockaddr_in6& address) {
        return zelbuildd::addressGroup(reinterpret_cast<const sockaddr*>(&address));
    };
    QCOMPARE(group(ip6("2001:db8:1:2::1")), group(ip6("2001:db8:1:2:ffff:eeee:dddd:9")));
    QVERIFY(group(ip6("2001:db8:1:2::1")) != group(ip6("2001:db8:1:3::1")));
    QCOMPARE(group(ip6("::ffff:192.0.2.1")), std::string("192.0.2.1"));
}

void TestZelBuilddAttacks::second11_lightRequestsDoNotWaitForUnpacking()
{
    BuildService service;
    const auto error = service.start({ alice, bob }, { "--waiting-per-user", "20" });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QList<ZipEntry> many { { "/p/CMakeLists.txt", cmakeProject({}) } };
    for (int i = 0; i < 6000; ++i)
        many.append({ "/p/" + QString::number(i % 50) + "/" + QString::number(i), {} });
    const auto upload = uploadRequest(service.signIn(bob).sessionHeader(), zipBytes(many));
    const auto aliceSession = service.signIn(alice).sessionHeader();

    std::vector<std::unique_ptr<QTcpSocket>> uploads;
    for (int i = 0; i < 10; ++i) {
        uploads.push_back(connectFrom(QStringLiteral("127.0.0.1"), service.port()));
        uploads.back()->write(upload);
    }
    for (auto& socket : uploads)
        QVERIFY(socket->waitForBytesWritten(replyTimeoutMs) || socket->bytesToWrite() == 0);
    const auto answered = [&] {
        return std::count_if(uploads.begin(), uploads.end(),
            [](const auto& socket) { return socket->bytesAvailable() > 0; });
    };
    // A sign-in costs a deliberately slow hash: measured against one while nothing unpacks.
    QElapsedTimer signInClock;
    signInClock.start();
    QVERIFY(!service.signIn(alice).sessionId.isEmpty());
    const auto quietSignIn = signInClock.elapsed();
    qint64 slowestLight = 0;
    qint64 slowestSignIn = 0;
    int probes = 0;
    QElapsedTimer clock;
    clock.start();
    while (answered() < 3 && clock.elapsed() < 60000) {
        for (const auto& probe : { "/properties", "/status?project=0" }) {
            const auto reply = service.send("GET", probe, aliceSession);
            QVERIFY(reply.status == 200 || reply.status == 404);
            slowestLight = std::max(slowestLight, reply.elapsedMs);
            ++probes;
        }
        signInClock.restart();
        QVERIFY(!service.signIn(alice).sessionId.isEmpty());
        slowestSignIn = std::max(slowestSignIn, signInClock.elapsed());
        for (auto& socket : uploads)
            socket->waitForReadyRead(1);
    }
    for (auto& socket : uploads) {
        if (socket->bytesAvailable() > 0)
            QCOMPARE(statusOf(socket->peek(16)), 200);
    }
    qInfo("while 10 uploads of 6,000 files each were unpacked (%lld ms for the first 3): the "
          "slowest of %d light requests took %lld ms, the slowest sign-in %lld ms (%lld ms "
          "before)",
        clock.elapsed(), probes, slowestLight, slowestSignIn, quietSignIn);
    QVERIFY2(slowestLight < 1000, qPrintable(QString::number(slowestLight)));
    QVERIFY2(slowestSignIn < 1000 + 2 * quietSignIn, qPrintable(QString::number(slowestSignIn)));
    for (auto& socket : uploads)
        socket->abort();
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second09_loginPageFloodLeavesNothingQueued()
{
    using zelbuildd::AuthStore;
    // The store asks this variable for the time, so moving it forward lets hours pass in an
    // instant.
    auto now = AuthStore::Clock::now();
    AuthStore store([&now] { return now; });
    // A browser sends its portal cookie back with every page; a script sends none.
    std::vector<std::string> portalCookie;
    // Both ways of asking are tried 20,000 times: one address returns its cookie with every
    // request, the other sends none.
    for (int i = 0; i < 20000; ++i) {
        portalCookie = { store.openLoginForm(portalCookie, "192.0.2.7").portalCookie };
        store.openLoginForm({}, "192.0.2.8");
    }
    const auto session = store.openSession("alice");
    // 20 steps of 59 minutes are 19 hours and 40 minutes, and the session has to be good at each
    // of them. These are the renewals that the check below looks at.
    for (int hour = 0; hour < 20; ++hour) {
        now += std::chrono::minutes(59);
        QVERIFY(store.sessionUser({ session }));
    }
    auto sizes = store.sizes();
    qInfo("after 40,000 login pages from two addresses and 20 renewals: %zu tokens, %zu queued",
        sizes.tokens, sizes.queued);
    // Equal numbers mean that neither the forms pushed out nor the renewals of the session left an
    // entry behind. A queue that only grew would be a slow leak.
    QCOMPARE(sizes.queued, sizes.tokens);
    // Two addresses with formsPerAddress forms each, at two tokens a form, give four times that
    // number; the one more is the session.
    QVERIFY(sizes.tokens <= 4 * AuthStore::formsPerAddress + 1);

    // Pages from ever new addresses: the oldest forms go once the table is full.
    for (size_t i = 0; i < AuthStore::formsInAll + 1000; ++i)
        store.openLoginForm({}, "198.51.100." + std::to_string(i));
    sizes = store.sizes();
    QCOMPARE(sizes.queued, sizes.tokens);
    QVERIFY(sizes.tokens <= 2 * AuthStore::formsInAll + 1);
}

void TestZelBuilddAttacks::second10_othersFailuresDoNotLockAUserOut()
{
    BuildService service;
    const auto error = service.start({ alice }, {});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString stranger = QStringLiteral("127.0.0.40");
    for (int i = 0; i < 6; ++i)
        attemptFrom(stranger, service.port(), alice.user, "guess " + QByteArray::number(i));
    QVERIFY2(attemptFrom(stranger, service.port(), alice.user, alice.password)
                 .contains("Too many failed sign-ins"),
        "the guesser stays slowed down");
    const auto own = attemptFrom(QStringLiteral("127.0.0.41"), service.port(), alice.user,
        alice.password);
    QCOMPARE(statusOf(own), 302);
    QVERIFY(!rawCookie(own, "ZELSSO").isEmpty());
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second14_restartRecountsACutBuildsDisk()
{
    QTemporaryDir work;
    BuildService first;
    BuildService::Options options;
    options.accounts = { alice };
    options.workFolder = work.filePath("work");
    options.arguments = QStringList { "--quota", "30" };
    auto error = first.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Sources of 20 MiB under a quota of 30: one such project fits, two do not. That makes the
    // second upload a test of whether the first is still being counted.
    const auto large = [](const QByteArray& body) {
        return zipBytes(
            { { "/p/CMakeLists.txt", cmakeProject(body) }, { "/p/zeros", QByteArray(20 << 20, 0) } });
    };
    auto session = first.signIn(alice).sessionHeader();
    const auto running = first.upload(session, large("execute_process(COMMAND sleep 60)"));
    QCOMPARE(running.status, 200);
    const auto cut = running.json()["project"].toString();
    QTRY_COMPARE_WITH_TIMEOUT(
        first.send("GET", "/status?project=" + cut, session).result()["status"].toString(),
        QString("building"), 20000);
    // Killed and not stopped, so the first service has no chance to settle its accounts. The
    // second has to find out from the work folder what is really in use.
    first.kill();

    BuildService second;
    error = second.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    session = second.signIn(alice).sessionHeader();
    QCOMPARE(second.send("GET", "/status?project=" + cut, session).result()["status"].toString(),
        QString("failed"));
    // The cut build's 20 MiB of sources are gone, so 20 MiB more fit into 30.
    const auto again = second.upload(session, large({}));
    QVERIFY2(again.status == 200, again.body.constData());
    QCOMPARE(second.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second15_sessionCookiesAreGuardedAndEnd()
{
    // Cuts off name and value and keeps the attributes with their leading blank: "a=b; Path=/;
    // HttpOnly" gives " Path=/" and " HttpOnly". Comparing whole lists also fixes their order and
    // rules out further attributes.
    const auto flagsOf = [](const HttpReply& reply) {
        return reply.header("Set-Cookie").split(';').mid(1);
    };
    const QList<QByteArray> guarded { " Path=/", " HttpOnly", " SameSite=Strict" };
    QString ticket;
    // Signing in sets three cookies in a row: one with the login page, one after the password and
    // one from /signin. Each has to carry the same attributes, since any of them is enough to go
    // on from its step.
    const auto page = service_.fetchLoginForm(&ticket);
    QCOMPARE(flagsOf(page), guarded);
    const auto passed
        = service_.authenticate(ticket, alice.user, alice.password, page.cookie("ZELPORTAL"));
    QCOMPARE(flagsOf(passed), guarded);
    const auto signedIn = service_.send("GET", "/signin", "ZELSSO=" + passed.cookie("ZELSSO"));
    QCOMPARE(flagsOf(signedIn), guarded);

    // The library sends the whole Set-Cookie value back as its Cookie header.
    const auto session = signedIn.header("Set-Cookie");
    // A second session of the same user, which shows at the end that signing out ended the other
    // one and no more.
    const auto other = service_.signIn(alice).sessionHeader();
    QCOMPARE(service_.send("GET", "/properties", session).status, 200);
    const auto signedOut = service_.send("GET", "/signout", session);
    QCOMPARE(signedOut.status, 200);
    // An empty value with Max-Age=0 tells a browser to drop its cookie. The 401 replies below show
    // that the service itself has forgotten the session, so a copy kept elsewhere is of no use.
    QVERIFY2(signedOut.header("Set-Cookie").startsWith("ZELSESSION=;")
            && signedOut.header("Set-Cookie").contains("Max-Age=0"),
        signedOut.header("Set-Cookie").constData());
    QCOMPARE(service_.send("GET", "/properties", session).status, 401);
    QCOMPARE(service_.send("POST", "/signout", session).status, 401);
    QCOMPARE(service_.send("GET", "/properties", other).status, 200);

    BuildService secure;
    BuildService::Options options;
    options.https = true;
    const auto error = secure.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Over TLS the list is the same with Secure added at the end.
    QCOMPARE(flagsOf(secure.fetchLoginForm(&ticket)), guarded + QList<QByteArray> { " Secure" });
    QCOMPARE(secure.stop(), int(zelbuildd::ExitSuccess));

    // However busy, a session ends a day after its sign-in.
    using zelbuildd::AuthStore;
    auto now = AuthStore::Clock::now();
    AuthStore store([&now] { return now; });
    const auto busy = store.openSession("alice");
    // The session is used every hour, so it is refused for its age and not for lying idle. With a
    // lifetime of 24 hours it is used at hours 0 to 23, and the check after the loop falls on hour
    // 24.
    for (auto used = std::chrono::hours(0); used < AuthStore::sessionLifetime;
         used += std::chrono::hours(1)) {
        QVERIFY(store.sessionUser({ busy }));
        now += std::chrono::hours(1);
    }
    QVERIFY(!store.sessionUser({ busy }));
}

void TestZelBuilddAttacks::second15_foreignPagesCannotUpload_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");

    // A browser lets a page send text/plain or form data to another site without asking that site
    // first, but not application/zip. So 415 is expected for the types a foreign page could send
    // by itself, and 403 where the Origin header names some other site.
    const QByteArray zip = "Content-Type: application/zip\r\n";
    QTest::newRow("another site") << "Origin: http://evil.example\r\n" + zip << 403;
    QTest::newRow("opaque origin") << "Origin: null\r\n" + zip << 403;
    QTest::newRow("text/plain") << QByteArray("Content-Type: text/plain\r\n") << 415;
    QTest::newRow("a form")
        << QByteArray("Content-Type: application/x-www-form-urlencoded\r\n") << 415;
    QTest::newRow("no type") << QByteArray() << 415;
    QTest::newRow("own page") << "Origin: http://127.0.0.1:PORT\r\n" + zip << 200;
    QTest::newRow("a client without origin") << zip << 200;
}

void TestZelBuilddAttacks::second15_foreignPagesCannotUpload()
{
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    // The service's port is known only while it runs, so the row for its own page gets the number
    // here.
    headers.replace("PORT", QByteArray::number(service_.port()));
    const auto archive = zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } });
    // The session cookie is valid and the archive sound in all rows, so only the headers under
    // test can make the difference.
    const auto reply = exchangeToEnd(QStringLiteral("127.0.0.1"), service_.port(),
        "POST /upload?pSet[os]=linux&pSet[qt]=5.15 HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(service_.port()) + "\r\nConnection: close\r\nCookie: "
            + service_.signIn(alice).sessionHeader() + "\r\n" + headers
            + "Content-Length: " + QByteArray::number(archive.size()) + "\r\n\r\n" + archive);
    QVERIFY2(statusOf(reply) == status, reply.constData());
}

void TestZelBuilddAttacks::second16_lenientHeadersAreRefused_data()
{
    QTest::addColumn<QByteArray>("header");

    // One reader would skip this line as malformed, another would take it for Transfer-Encoding.
    // The two would then disagree on where the body ends, so refusal is the one answer that leaves
    // no doubt.
    QTest::newRow("blank before a colon")
        << QByteArray("Transfer-Encoding : chunked\r\nContent-Length: 4\r\n");
    QTest::newRow("tab before a colon")
        << QByteArray("Transfer-Encoding\t: chunked\r\nContent-Length: 4\r\n");
    QTest::newRow("obs-folded coding")
        << QByteArray("Transfer-Encoding:\r\n chunked\r\nContent-Length: 4\r\n");
    QTest::newRow("obs-folded value")
        << QByteArray("X-Note: one\r\n\ttwo\r\nContent-Length: 4\r\n");
    // The zero byte is added as a character, because a QByteArray made from a literal would end at
    // it.
    const QByteArray withNul = QByteArray("X-Note: one") + '\0' + "two\r\n";
    QTest::newRow("NUL in a value") << withNul + "Content-Length: 4\r\n";
    QTest::newRow("NUL in the last value") << "Content-Length: 4\r\n" + withNul;
    // A lone CR counts as a line end for some readers, which would turn the rest of the value into
    // a header of its own.
    QTest::newRow("CR in a value")
        << QByteArray("X-Note: one\rTransfer-Encoding: chunked\r\nContent-Length: 4\r\n");
}

void TestZelBuilddAttacks::second16_lenientHeadersAreRefused()
{
    QFETCH(QByteArray, header);
    // The four bytes at the end match the Content-Length of 4 in the rows, so the length itself
    // gives no reason for a refusal.
    const auto reply = exchangeToEnd(QStringLiteral("127.0.0.1"), service_.port(),
        "GET /sso/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + header
            + "\r\nPK\3\4");
    QVERIFY2(statusOf(reply) == 400, reply.left(200).constData());
    // The counterpart: the same page with a well-formed X-Note header is answered with 200, so the
    // refusals are about the form of the lines.
    QCOMPARE(statusOf(exchangeToEnd(QStringLiteral("127.0.0.1"), service_.port(),
                 "GET /sso/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one two\r\n"
                 "Connection: close\r\n\r\n")),
        200);
}

namespace {

// The two ways the service runs: as root (steps drop to nobody) and as an ordinary user.
enum class Mode
{
    Root,
    Unprivileged
};
// chown and setpriv take the bare number, so no account with it has to exist on the machine.
constexpr uid_t serviceUser = 4242;

void addModeRows()
{
    QTest::addColumn<Mode>("mode");
    QTest::newRow("as root") << Mode::Root;
    QTest::newRow("as an ordinary user") << Mode::Unprivileged;
}

// Empty when the service runs in `mode`, else why it cannot here. As root the test hands
// the service's folder to an ordinary user and starts it as that user.
QString startIn(Mode mode, BuildService* service, BuildService::Options options = {})
{
    options.accounts = { alice, bob };
    // Callers recognise this case by the beginning of the text, "the service runs", and skip
    // instead of failing. That beginning has to stay as it is when the wording changes.
    if (mode == Mode::Root && ::geteuid() != 0)
        return QStringLiteral("the service runs as root only when the test does");
    if (mode == Mode::Unprivileged && ::geteuid() == 0) {
        const auto user = QString::number(serviceUser);
        // sh takes the service's folder as $0 and the service's command line as "$@". It gives the
        // folder to the new user while it is still root, and exec then puts the service in the
        // place of the shell, so that signals reach it directly.
        options.launcher = QStringList { "sh", "-c",
            "chown -R " + user + ':' + user + " \"$0\" && exec setpriv --reuid=" + user
                + " --regid=" + user + " --clear-groups -- \"$@\"",
            service->folder() };
    }
    return service->start(options);
}

} // namespace

Q_DECLARE_METATYPE(Mode)

// Starts `service` in the row's mode (a test function of addModeRows), or skips the row where
// the test cannot; a macro, since a skip or a failure must return from the test function.
#define START_IN_ROW_MODE(service)                                                               \
    do {                                                                                           \
        QFETCH(Mode, mode);                                                                        \
        const auto error = startIn(mode, &(service));                                              \
        if (error.startsWith("the service runs"))                                                  \
            QSKIP(qPrintable(error));                                                              \
        QVERIFY2(error.isEmpty(), qPrintable(error));                                              \
    } while (false)

QString TestZelBuilddAttacks::probeLog(BuildService* service, const QByteArray& script)
{
    // Output and errors go into the same variable, so the log shows them together. A refused
    // upload gives an empty log; callers print a last line, "probe done", and check for it to
    // notice that.
    HttpReply status;
    buildAs(service, alice,
        { { "/p/CMakeLists.txt",
              cmakeProject("execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/probe.sh "
                           "OUTPUT_VARIABLE out ERROR_VARIABLE out)\nmessage(STATUS \"${out}\")") },
            { "/p/probe.sh", script } },
        &status);
    return status.result()["log"].toString();
}

void TestZelBuilddAttacks::second01_writableFileSystemsAreSized_data()
{
    addModeRows();
}

void TestZelBuilddAttacks::second01_writableFileSystemsAreSized()
{
    BuildService service;
    START_IN_ROW_MODE(service);
    // Every folder a step can write outside its project, with its size in KiB.
    const auto log = probeLog(&service, R"sh(
echo "home: $HOME, tmp: $TMPDIR"
head -c 1048576 /dev/zero > "$TMPDIR/scratch" && echo "scratch written"
for mount in $(awk '{ print $5 }' /proc/self/mountinfo); do
    # The owner's compile cache is on disk with a limit of its own, like the project's folders.
    case "$mount" in "$PWD"|"$PWD"/*|*/src|*/stage|*/.ccache/*) continue;; esac
    touch "$mount/.probe" 2>/dev/null && echo "writable $mount $(df -k --output=size "$mount" | tail -1 | tr -d ' ')"
done
echo "probe done"
)sh");
    QVERIFY2(log.contains("probe done"), qPrintable(log));
    QVERIFY2(log.contains("home: /tmp, tmp: /tmp\n") && log.contains("scratch written"),
        qPrintable(log));
    const auto writable = QRegularExpression("writable (\\S+) (\\d+)").globalMatch(log);
    QStringList sized;
    qint64 totalKiB = 0;
    for (auto found = writable; found.hasNext();) {
        const auto match = found.next();
        sized << match.captured(1);
        totalKiB += match.captured(2).toLongLong();
    }
    qInfo("writable outside the project: %s, %lld MiB in all", qPrintable(sized.join(' ')),
        totalKiB / 1024);
    QVERIFY2(sized.contains("/tmp"), qPrintable(log));
    QVERIFY2(totalKiB <= 1088 * 1024, qPrintable(log));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

namespace {

// Part of the message with which the service declines to start on a machine where it cannot use
// control groups. Tests skip on it and fail on other errors.
constexpr char noControlGroups[] = "cannot hold builds to --build-memory";

// A project whose configure step runs `script` (sh) and logs what it printed.
QList<ZipEntry> scriptProject(const QByteArray& script)
{
    return { { "/p/CMakeLists.txt",
                 cmakeProject("execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/probe.sh "
                              "OUTPUT_VARIABLE out ERROR_VARIABLE out)\nmessage(STATUS "
                              "\"${out}\")") },
        { "/p/probe.sh", script } };
}

} // namespace

void TestZelBuilddAttacks::second02_memoryIsLimitedPerBuild_data()
{
    // Both rows ask for 3 times 100 MiB under a limit of 200. The children sleep for three seconds
    // after filling their memory, so that the three hold it at the same time.
    QTest::addColumn<QByteArray>("script");
    // Each child alone stays below the build's limit; together they are above it.
    QTest::newRow("three children") << QByteArray(
        "for i in 1 2 3; do python3 -c \"import time; b = b'x' * (100 << 20); time.sleep(3)\" "
        "& done; wait; echo held");
    // Files in the scratch folder have to count as memory of the build too, or a script could get
    // round the limit by way of /tmp.
    QTest::newRow("files in the scratch folder")
        << QByteArray("for i in 1 2 3; do head -c 100M /dev/zero > /tmp/$i; done; echo held; "
                      "sleep 1");
}

void TestZelBuilddAttacks::second02_memoryIsLimitedPerBuild()
{
    QFETCH(QByteArray, script);
    BuildService service;
    const auto error = service.start({ alice }, { "--build-memory", "200" });
    if (error.contains(noControlGroups))
        QSKIP(qPrintable(error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    HttpReply status;
    buildAs(&service, alice, scriptProject(script), &status);
    const auto log = status.result()["log"].toString();
    QCOMPARE(status.result()["status"].toString(), QString("failed"));
    QVERIFY2(log.endsWith("zel-buildd: the configure step was stopped: the build ran out of "
                          "memory (its limit is 200 MiB)\n"),
        qPrintable(log));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second05_sparseStageIsRefusedQuickly()
{
    // Eight files of 1 GiB that take no disk: the disk check sees nothing, packing would
    // read and deflate 8 GiB.
    HttpReply status;
    buildAs(alice,
        { { "/p/CMakeLists.txt",
            cmakeProject("install(CODE \"file(MAKE_DIRECTORY "
                         "\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX})\nforeach(i RANGE 1 8)\n"
                         "execute_process(COMMAND truncate -s 1G "
                         "\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX}/f\\${i})\n"
                         "endforeach()\")") } },
        &status);
    const auto log = status.result()["log"].toString();
    QCOMPARE(status.result()["status"].toString(), QString("failed"));
    QVERIFY2(log.endsWith("zel-buildd: the installed files are larger than 4096 MiB (a sparse "
                          "file counts at its full length)\n"),
        qPrintable(log));
    QVERIFY2(!log.contains("packed the installed files"), qPrintable(log));
}

void TestZelBuilddAttacks::second05_packingEndsAtTheDeadline()
{
    BuildService service;
    const auto error = service.start({ alice }, { "--build-timeout", "8" });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Just within the size limit, and far more than can be packed in the time left.
    HttpReply status;
    QElapsedTimer clock;
    clock.start();
    buildAs(&service, alice,
        { { "/p/CMakeLists.txt",
            cmakeProject("install(CODE \"file(MAKE_DIRECTORY "
                         "\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX})\nforeach(i RANGE 1 4)\n"
                         "execute_process(COMMAND truncate -s 1G "
                         "\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX}/f\\${i})\n"
                         "endforeach()\")") } },
        &status);
    qInfo("a build packing 4 GiB ended after %lld ms", clock.elapsed());
    const auto log = status.result()["log"].toString();
    QCOMPARE(status.result()["status"].toString(), QString("failed"));
    QVERIFY2(log.endsWith("zel-buildd: the packing step was stopped: the build time limit of 8 s "
                          "was reached\n"),
        qPrintable(log));
    QVERIFY(QDir(service.workFolder() + '/' + status.json()["project"].toString() + "/out")
                .isEmpty());
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second05_stopEndsThePacking()
{
    BuildService service;
    QByteArray session;
    const auto error = service.startSignedIn({ alice }, {}, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto queued = service.upload(session,
        zipBytes({ { "/p/CMakeLists.txt",
            cmakeProject("install(CODE \"file(MAKE_DIRECTORY "
                         "\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX})\nforeach(i RANGE 1 4)\n"
                         "execute_process(COMMAND truncate -s 1G "
                         "\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX}/f\\${i})\n"
                         "endforeach()\")") } }));
    QCOMPARE(queued.status, 200);
    const auto archive = service.workFolder() + '/' + queued.json()["project"].toString()
        + "/out/project-linux.zip";
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(archive).size() > 0, buildTimeoutMs);
    // Packing 4 GiB takes far longer than a stop may.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
    qInfo("a stop while packing 4 GiB took %lld ms", clock.elapsed());
}

void TestZelBuilddAttacks::second06_diskLimitIsHeldByTheFileSystem()
{
    if (::geteuid() != 0)
        QSKIP("a file system per build needs the service to run as root");
    BuildService service;
    const auto error = service.start({ alice }, { "--build-disk", "256" });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    if (service.errors().contains("the disk limit of a build is measured"))
        QSKIP(service.errors().constData());
    // Faster than any sampling: six allocations of 100 MiB in a row, then what they took.
    HttpReply status;
    buildAs(&service, alice, scriptProject(R"sh(for i in 1 2 3 4 5 6; do
    fallocate -l 100M "$PWD/f$i" 2>/dev/null || fallocate -l 100M "$(dirname "$0")/f$i" 2>/dev/null
done
echo "allocated: $(du -sk "$PWD" "$(dirname "$0")" | awk '{ s += $1 } END { print s }')"
)sh"),
        &status);
    const auto log = status.result()["log"].toString();
    const auto allocated = QRegularExpression("allocated: (\\d+)").match(log).captured(1);
    qInfo("six allocations of 100 MiB under a disk limit of 256 MiB took %s KiB", qPrintable(allocated));
    QVERIFY2(!allocated.isEmpty() && allocated.toLongLong() <= 256 * 1024, qPrintable(log));

    // A step that fails on the full disk fails for the limit.
    buildAs(&service, alice,
        { { "/p/CMakeLists.txt",
            cmakeProject("execute_process(COMMAND sh -c \"head -c 300M /dev/zero > big\" "
                         "COMMAND_ERROR_IS_FATAL ANY)") } },
        &status);
    QVERIFY2(status.result()["log"].toString().endsWith(
                 "zel-buildd: the configure step was stopped: the build used more than its disk "
                 "limit of 256 MiB\n"),
        status.body.constData());
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second07_buildsHaveProcessLimitsOfTheirOwn()
{
    BuildService service;
    // --build-memory asks for a control group per build, so the service refuses to start
    // without one.
    const auto error = service.start({ alice, bob }, { "--jobs", "2", "--build-memory", "4096" });
    if (error.contains(noControlGroups))
        QSKIP(qPrintable(error));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Alice holds most of her build's processes while bob's build starts fifty.
    const auto aliceSession = service.signIn(alice).sessionHeader();
    const auto aliceQueued = service.upload(aliceSession,
        zipBytes(scriptProject(R"sh(for i in $(seq 480); do sleep 60 >/dev/null 2>&1 & done
while [ ! -e "$(dirname "$0")/go" ]; do sleep 0.05; done
echo released)sh")));
    QCOMPARE(aliceQueued.status, 200);
    const auto aliceProject = aliceQueued.json()["project"].toString();
    QTRY_VERIFY_WITH_TIMEOUT(service.send("GET", "/status?project=" + aliceProject, aliceSession)
                                 .result()["log"]
                                 .toString()
                                 .contains("$ cmake"),
        20000);
    const auto holding = [&] {
        QDirIterator sleepers("/proc", { "[0-9]*" }, QDir::Dirs);
        int count = 0;
        while (sleepers.hasNext()) {
            QFile cmdline(sleepers.next() + "/cmdline");
            count += cmdline.open(QIODevice::ReadOnly)
                && cmdline.readAll() == QByteArray("sleep\0" "60\0", 9);
        }
        return count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(holding() >= 480, 20000);

    HttpReply bobStatus;
    buildAs(&service, bob,
        scriptProject("for i in $(seq 50); do sleep 1 & done; wait && echo forked $(seq 50 | wc -l)"),
        &bobStatus);
    QVERIFY(writeFile(service.workFolder() + '/' + aliceProject + "/src/go", {}));
    const auto bobLog = bobStatus.result()["log"].toString();
    QVERIFY2(bobStatus.result()["status"] == "finished" && bobLog.contains("forked 50")
            && !bobLog.contains("Cannot fork"),
        qPrintable(bobLog));
    const auto aliceStatus = service.waitForBuild(aliceProject, aliceSession, buildTimeoutMs);
    QVERIFY2(aliceStatus.result()["log"].toString().contains("released"),
        aliceStatus.body.constData());

    // One build cannot take more than its own share either.
    HttpReply bombStatus;
    buildAs(&service, bob,
        scriptProject("for i in $(seq 600); do sleep 5 >/dev/null 2>&1 & done 2>/dev/null; echo started"),
        &bombStatus);
    QVERIFY2(bombStatus.result()["log"].toString().contains(
                 "the build reached its limit of 512 processes"),
        bombStatus.body.constData());
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second12_serviceUsersFilesAreOutOfReach()
{
    // Creating files for another user and starting the service as that user both need root.
    if (::geteuid() != 0)
        QSKIP("the row gives the service an ordinary user of its own, which needs root");
    // A private file in a private folder of the service's user, outside the usual
    // temporary folders.
    QTemporaryDir own(QDir::currentPath() + "/service-user-XXXXXX");
    QVERIFY(own.isValid());
    const auto secret = own.filePath("secret");
    QVERIFY(writeFile(secret, "service-user-secret\n"));
    // The folder and the file now belong to the user the service will run as, and the next line
    // leaves the file readable by that user alone. If a step had the service's view of the disk,
    // it could read the marker.
    QVERIFY(::chown(QFile::encodeName(own.path()).constData(), serviceUser, serviceUser) == 0
        && ::chown(QFile::encodeName(secret).constData(), serviceUser, serviceUser) == 0);
    QVERIFY(QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner));

    BuildService service;
    const auto error = startIn(Mode::Unprivileged, &service);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Of the service's own folder only the path to the project's folders shows.
    const auto log = probeLog(&service,
        "echo \"secret: $(cat " + QFile::encodeName(secret)
            + " 2>/dev/null | grep -c service-user-secret)\"\n"
            + "echo \"service folder: $(ls -A " + QFile::encodeName(service.folder())
            + " | tr '\\n' ' ')\"\necho probe done\n");
    QVERIFY2(log.contains("probe done"), qPrintable(log));
    QVERIFY2(log.contains("secret: 0\n"), qPrintable(log));
    // The listing is turned into one line, so "work " is the whole of it. The users file or a key
    // would stand beside it and break the match.
    QVERIFY2(log.contains("service folder: work \n"), qPrintable(log));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second13_hostDataIsOutOfReach_data()
{
    addModeRows();
}

void TestZelBuilddAttacks::second13_hostDataIsOutOfReach()
{
    BuildService service;
    START_IN_ROW_MODE(service);
    const auto checkout = QFile::encodeName(QDir::currentPath());
    const auto log = probeLog(&service, R"sh(
for path in /var/lib /var/cache /var/log /home /root /srv /opt /mnt /run /sys/class/net     /sys/fs/cgroup /sys/kernel /etc/hostname /etc/fstab /etc/machine-id )sh"
            + checkout + R"sh(; do
    [ -e "$path" ] && echo "visible: $path"
done
echo "etc: $(ls /etc | tr '
' ' ')"
echo "sys: $(find /sys -maxdepth 3 | grep -v '^/sys/devices/system' | tr '
' ' ')"
cc --version >/dev/null && cmake --version >/dev/null && echo "toolchain runs"
echo probe done
)sh");
    QVERIFY2(log.contains("probe done") && log.contains("toolchain runs"), qPrintable(log));
    QVERIFY2(!log.contains("visible:"), qPrintable(log));
    QVERIFY2(QRegularExpression("sys: (/sys /sys/devices )?\n").match(log).hasMatch(),
        qPrintable(log));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::second17_stopWithBuildsRunningSparesTheParent()
{
    // The service runs under a shell in a session of its own, which hands SIGTERM on and
    // must outlive it: a stray kill(0, ...) in the service would end that shell too.
    QTemporaryDir scratch;
    BuildService service;
    BuildService::Options options;
    options.accounts = { alice, bob };
    options.launcher = QStringList { "setsid", "sh", "-c",
        "\"$@\" & child=$!; trap 'kill -TERM $child' TERM; wait $child; wait $child; "
        "echo \"parent saw $?\" >&2",
        "parent" };
    options.arguments = QStringList { "--jobs", "2", "--targets", BuildService::writeWaitingTargets(scratch.path()) };
    const auto error = service.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto archive = zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } });
    QStringList running;
    for (const auto& account : { alice, bob }) {
        const auto session = service.signIn(account).sessionHeader();
        for (int i = 0; i < 3; ++i) {
            const auto queued = service.upload(session, archive);
            QCOMPARE(queued.status, 200);
            if (i == 0)
                running << queued.json()["project"].toString();
        }
        QTRY_VERIFY_WITH_TIMEOUT(service.stepStarted(running.last(), session), 20000);
    }
    // The steps end on their own just as the service stops, so it stops steps that have
    // ended (and have no process id any more) while others wait.
    for (const auto& project : running)
        QVERIFY(service.releaseBuild(project));
    QCOMPARE(service.stop(), 0);
    QVERIFY2(service.errors().contains("parent saw 0"), service.errors().constData());
}

namespace {

// Quick steps whose log holds `bytes` of output.
QString writePrintingTargets(const QString& folder, int bytes)
{
    const auto path = folder + "/targets.json";
    const QByteArray json = R"json({"targets":[{"os":"linux","qt":["5.15"],
"configure":["sh","-c","head -c BYTES /dev/zero | tr '\\0' x","printing"],
"build":["true"],"install":["true"]}]})json";
    return writeFile(path, QByteArray(json).replace("BYTES", QByteArray::number(bytes)))
        ? path
        : QString();
}

enum class StoreDamage
{
    BadPage,
    Missing
};

bool damageStore(const QString& path, StoreDamage damage)
{
    if (damage == StoreDamage::Missing)
        return QFile::remove(path);
    QFile store(path);
    constexpr qint64 pageBytes = 4096;
    const qint64 pages = store.size() / pageBytes;
    return pages > 4 && store.open(QIODevice::ReadWrite) && store.seek(pages / 2 * pageBytes)
        && store.write(QByteArray(pageBytes, '\x5a')) == pageBytes;
}

} // namespace

Q_DECLARE_METATYPE(StoreDamage)

void TestZelBuilddAttacks::third02_unreadableStoreRemovesNoProject_data()
{
    QTest::addColumn<StoreDamage>("damage");
    QTest::newRow("a bad page") << StoreDamage::BadPage;
    QTest::newRow("the store missing") << StoreDamage::Missing;
}

void TestZelBuilddAttacks::third02_unreadableStoreRemovesNoProject()
{
    QFETCH(StoreDamage, damage);
    QTemporaryDir work;
    QTemporaryDir scratch;
    BuildService first;
    BuildService::Options options;
    options.workFolder = work.filePath("work");
    // Each log fills about a page of the store.
    options.arguments = QStringList { "--targets", writePrintingTargets(scratch.path(), 3000) };
    QByteArray session;
    auto error = first.startSignedIn(options, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QStringList projects;
    for (int i = 0; i < 8; ++i) {
        const auto queued
            = first.upload(session, zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } }));
        QCOMPARE(queued.status, 200);
        projects << queued.json()["project"].toString();
        const auto built = first.waitForBuild(projects.last(), session, buildTimeoutMs);
        QVERIFY2(built.result()["status"] == "finished", built.body.constData());
    }
    QCOMPARE(first.stop(), int(zelbuildd::ExitSuccess));
    const auto storePath = options.workFolder + "/projects.sqlite";
    QVERIFY(damageStore(storePath, damage));

    BuildService second;
    error = second.start(options);
    QVERIFY2(error.contains(storePath), qPrintable(error));
    projects.sort();
    QCOMPARE(QDir(options.workFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot), projects);
}

void TestZelBuilddAttacks::third03_uploadFillingTheDiskLeavesNothing_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::newRow("while the body is stored") << QByteArray(6 << 20, 'x');
    QTest::newRow("while it is unpacked") << zipBytes(
        { { "/p/CMakeLists.txt", cmakeProject({}) }, { "/p/zeros", QByteArray(6 << 20, 0) } });
}

void TestZelBuilddAttacks::third03_uploadFillingTheDiskLeavesNothing()
{
    QFETCH(QByteArray, archive);
    if (::geteuid() != 0)
        QSKIP("the row mounts a small file system, which needs root");
    BuildService service;
    BuildService::Options options;
    options.workDiskSize = "4m";
    QByteArray session;
    const auto error = service.startSignedIn(options, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const auto tooLarge = service.upload(session, archive);
    QVERIFY2(tooLarge.status == 507 && tooLarge.body.contains("the server's disk is full"),
        tooLarge.body.constData());
    QVERIFY(QDir(service.workFolder() + "/.incoming").isEmpty());
    QVERIFY(QDir(service.workFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    const auto next
        = service.upload(session, zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } }));
    QVERIFY2(next.status == 200, next.body.constData());
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::third04_endedProjectsCountAgainstTheQuota()
{
    QTemporaryDir scratch;
    BuildService service;
    QByteArray session;
    // Logs of 300 KB (kept up to 256 KiB each) against 1 MiB: the fifth project cannot fit.
    const auto error = service.startSignedIn({ alice },
        { "--quota", "1", "--targets", writePrintingTargets(scratch.path(), 300000) }, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto archive = zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } });
    QList<int> statuses;
    for (int i = 0; i < 5; ++i) {
        const auto queued = service.upload(session, archive);
        statuses << queued.status;
        if (queued.status == 200)
            service.waitForBuild(queued.json()["project"].toString(), session, buildTimeoutMs);
        else
            QVERIFY2(queued.body.contains("quota"), queued.body.constData());
    }
    QCOMPARE(statuses.first(), 200);
    QCOMPARE(statuses.last(), 507);
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAttacks::third08_frontRefusesWhatItCannotFrame_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");

    const QByteArray tail = "Connection: close\r\n\r\n";
    const QByteArray login = "GET /sso/login HTTP/1.1\r\n";
    const QByteArray host = "Host: 127.0.0.1\r\n";
    QTest::newRow("request line ended by a bare LF")
        << "GET /sso/login HTTP/1.1\n" + host + tail << 400 << QByteArray("malformed");
    QTest::newRow("header line ended by a bare LF")
        << login + "Host: 127.0.0.1\n" + tail << 400 << QByteArray("malformed");
    QTest::newRow("last header line ended by a bare LF") << login + host + "Connection: close\n\r\n"
                                                         << 400 << QByteArray("malformed");
    QTest::newRow("empty line a bare LF") << login + host + "Connection: close\r\n\n"
                                          << 400 << QByteArray("malformed");
    QTest::newRow("HTTP/1.1 without Host")
        << login + tail << 400 << QByteArray("needs one Host header");
    QTest::newRow("HTTP/1.1 with two Hosts")
        << login + host + host + tail << 400 << QByteArray("needs one Host header");
    QTest::newRow("HTTP/1.0 without Host")
        << "GET /sso/login HTTP/1.0\r\n" + tail << 200 << QByteArray();
    // {session} stands for a signed-in user's cookie, {project} for that user's project.
    QTest::newRow("NUL after a project id")
        << "GET /status?project={project}%00 HTTP/1.1\r\n" + host + "Cookie: {session}\r\n" + tail
        << 400 << QByteArray("holds a NUL");
    QTest::newRow("empty upload") << "POST /upload?pSet[os]=linux&pSet[qt]=5.15 HTTP/1.1\r\n" + host
            + "Content-Type: application/zip\r\nCookie: {session}\r\nContent-Length: 0\r\n"
            + tail << 400 << QByteArray("the archive is empty");
}

void TestZelBuilddAttacks::third08_frontRefusesWhatItCannotFrame()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, error);
    const auto session = service_.signIn(alice).sessionHeader();
    if (request.contains("{project}")) {
        const auto queued
            = service_.upload(session, zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } }));
        QCOMPARE(queued.status, 200);
        request.replace("{project}", queued.json()["project"].toString().toLatin1());
    }
    request.replace("{session}", session);
    const auto reply = exchangeToEnd(QStringLiteral("127.0.0.1"), service_.port(), request);
    QVERIFY2(statusOf(reply) == status && reply.contains(error), reply.left(400).constData());
    QCOMPARE(reply.count("\r\n\r\n"), 1);
}

QTEST_GUILESS_MAIN(TestZelBuilddAttacks)
namespace {

// A project whose install step runs `script` (sh) with the prefix's folder in the stage as $p.
QList<ZipEntry> installingWith(const QByteArray& script)
{
    return { { "/p/CMakeLists.txt",
                 cmakeProject(
                     "install(CODE \"execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/mk.sh)\")") },
        { "/p/mk.sh", "p=\"$DESTDIR/usr/local\"; mkdir -p \"$p\"\n" + script } };
}

} // namespace

// Packing opened a link to a FIFO and waited for a writer for ever: two such builds held
// both build slots, and nobody's build started again.
void TestZelBuilddAttacks::third01_linkToAFifoFreesItsBuildSlot()
{
    const auto fifo
        = installingWith("mkdir \"$p/d\" && mkfifo \"$p/d/fifo\" && ln -s d/fifo \"$p/link\"\n");
    const auto aliceSession = service_.signIn(alice).sessionHeader();
    const auto bobSession = service_.signIn(bob).sessionHeader();
    const auto aliceProject
        = service_.upload(aliceSession, zipBytes(fifo)).json()["project"].toString();
    const auto bobProject
        = service_.upload(bobSession, zipBytes(fifo)).json()["project"].toString();
    for (const auto& [project, session] :
        { std::make_pair(aliceProject, aliceSession), std::make_pair(bobProject, bobSession) }) {
        const auto result = service_.waitForBuild(project, session, buildTimeoutMs).result();
        QVERIFY2(result["status"] == "failed"
                && result["log"].toString().endsWith(
                    "zel-buildd: the installed files hold d/fifo, "
                    "which is a FIFO; only files, folders and links "
                    "can be packed\n"),
            qPrintable(result["log"].toString()));
    }
    HttpReply next;
    buildAs(alice, { { "/q/CMakeLists.txt", cmakeProject({}) } }, &next);
    QCOMPARE(next.result()["status"].toString(), QString("finished"));
}

void TestZelBuilddAttacks::third07_installedFilesAreNeverDroppedSilently_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("status");
    // The end of the log, and for a finished build an entry of its archive with its data.
    QTest::addColumn<QString>("logEnd");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("a link to a folder inside is a link")
        << QByteArray("mkdir -p \"$p/share/x\" && echo doc > \"$p/share/x/README\" && ln -s x "
                      "\"$p/share/y\"\n")
        << "finished"
        << "packed the installed files into project-linux.zip\n"
        << "share/y" << QByteArray("x");
    QTest::newRow("a name that is not UTF-8 is named")
        << QByteArray("touch \"$p/bad$(printf '\\377')name\"\n") << "failed"
        << "zel-buildd: the installed files hold a name the archive cannot carry (it is not "
           "UTF-8): "
           "bad\\xffname\n"
        << QString() << QByteArray();
}

void TestZelBuilddAttacks::third07_installedFilesAreNeverDroppedSilently()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, status);
    QFETCH(QString, logEnd);
    QFETCH(QString, entry);
    QFETCH(QByteArray, data);
    HttpReply reply;
    const auto project = buildAs(alice, installingWith(script), &reply);
    const auto log = reply.result()["log"].toString();
    QVERIFY2(
        reply.result()["status"].toString() == status && log.endsWith(logEnd), qPrintable(log));
    if (entry.isEmpty())
        return;
    const auto session = service_.signIn(alice).sessionHeader();
    const auto download
        = service_.send("GET", "/download?project=" + project + "&file=project-linux.zip", session);
    const auto entries = zipEntries(download.body);
    const auto found = std::find_if(
        entries.begin(), entries.end(), [&](const ZipEntry& e) { return e.name == entry; });
    QVERIFY2(found != entries.end(), qPrintable(entry));
    QCOMPARE(found->unixMode & 0170000, quint32(0120000));
    QCOMPARE(found->data, data);
}

#include "tst_zel_buildd_attacks.moc"
