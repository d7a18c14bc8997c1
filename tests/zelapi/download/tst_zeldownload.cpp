#include "responsewatch.h"
#include "testfiles.h"
#include "testserver.h"

#include <zeldownloadbinaryrequest.h>
#include <zelnetworkaccessmanager.h>
#include <zelresponse.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/resource.h>
#endif

using namespace ZelNameSpace::Internal;

namespace {

// The name that the replies suggest in most tests. pendingBytesIn() takes every other entry in the
// directory for a temporary file, so tests that use it have to save under this name.
const QString kTarget = QStringLiteral("app.pkg");

// The suggested name goes out with any status, so when a 404 or a 202 saves nothing, the status is
// the reason and not a missing name.
QByteArray downloadReply(int status, const QByteArray& body, const QByteArray& disposition)
{
    return TestServer::reply(
        status, body, "application/octet-stream", { { "Content-Disposition", disposition } });
}

// Hidden and system entries are listed too, so a leftover temporary file cannot go unnoticed, and
// sorting by name makes the list comparable.
QStringList entriesOf(const QString& dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A file that cannot be opened gives a marker text, so a missing file is never mistaken for an
// empty one.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Makes the same noise-like bytes on every run with a xorshift generator, so lost, doubled or
// swapped blocks change the content, which a body of one repeated byte would hide.
QByteArray patternBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Any start value but zero will do: from zero the shifts and XORs would yield nothing but
    // zeros.
    quint32 state = 2463534242u;
    for (int i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state & 0xff);
    }
    return bytes;
}

// Bytes written so far to save files beside the target: visible temporary
// files in the directory, and on Linux also unnamed ones (O_TMPFILE) this
// process holds open there.
qint64 pendingBytesIn(const QString& dir)
{
    qint64 bytes = 0;
    for (const QString& entry : entriesOf(dir)) {
        if (entry != kTarget)
            bytes += QFileInfo(QDir(dir).filePath(entry)).size();
    }
#ifdef Q_OS_LINUX
    // The links in /proc show resolved paths, so the directory has to be resolved as well. The
    // slash at the end keeps /tmp/ab from matching when /tmp/a is meant.
    const QString canonicalDir = QFileInfo(dir).canonicalFilePath() + QLatin1Char('/');
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    // QDir::System is needed because links to sockets and pipes point to no real path and would
    // otherwise be left out of the listing.
    for (const QString& fd :
        descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = descriptors.filePath(fd);
        const QString target = QFileInfo(path).symLinkTarget();
        // Linux shows an unnamed file as a path in its directory followed by " (deleted)". Its
        // size is read through the descriptor's link, which still works although no name leads to
        // the file.
        if (target.startsWith(canonicalDir) && target.endsWith(QLatin1String(" (deleted)")))
            bytes += QFileInfo(path).size();
    }
#endif
    return bytes;
}

// The message of a successful download is the saved path in quotes. Quotes inside the path are not
// escaped here; a test that has them must do so first.
QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Sends the reply's header block and the first part of its body, then holds
// the connection until the test sends the rest or drops it.
struct HeldReply
{
    // Turns null if the socket is deleted, so tests check it before they send the rest.
    QPointer<QTcpSocket> socket;

    // The handler keeps a pointer to this object, so the HeldReply has to outlive the server; the
    // tests declare it first for that reason. Head and first part are copied into the handler.
    TestServer::Handler handler(const QByteArray& head, const QByteArray& firstPart)
    {
        return [this, head, firstPart](const RecordedRequest&, QTcpSocket* s) {
            socket = s;
            s->write(head + firstPart);
        };
    }
};

// The length announced is that of the whole body, even where only a part is sent at first. That is
// how the client can tell a held or dropped reply from a complete one.
QByteArray headFor(qint64 bodySize)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"app.pkg\"\r\nContent-Length: "
        + QByteArray::number(bodySize) + "\r\nConnection: close\r\n\r\n";
}

} // namespace

class tst_ZelDownload : public QObject
{
    Q_OBJECT

private slots:
    void dotNamesAreNoFileNames_data();
    void dotNamesAreNoFileNames();
    void fuzzReproducersGiveNoDirectory_data();
    void fuzzReproducersGiveNoDirectory();
    void downloadNamedDotDotSavesNothing();
    void fileNameFromDisposition_data();
    void fileNameFromDisposition();
    void pathMessageKeepsBuildsDirAsGiven_data();
    void pathMessageKeepsBuildsDirAsGiven();
    void existingFile_data();
    void existingFile();
    void unwritableTarget_data();
    void unwritableTarget();
#ifdef Q_OS_LINUX
    void fullDiskSavesNothing_data();
    void fullDiskSavesNothing();
#endif
    void largeBodyArrivesIntact();
    void bodyIsStreamedBeforeReplyFinishes();
    void everyArrivedByteIsDrainedWhileTheServerPauses();
    void transferTimeoutSparesADownloadStillDraining();
    void interruptedDownloadLeavesNoFile_data();
    void interruptedDownloadLeavesNoFile();
};

// The name "bin" is expected wherever the header yields no name; the empty name in the last row
// stands for a save that must fail.
void tst_ZelDownload::fileNameFromDisposition_data()
{
    QTest::addColumn<QByteArray>("headerName");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("fileName");

    const QByteArray header = "Content-Disposition";
    QTest::addRow("no such header") << QByteArray() << QByteArray() << QStringLiteral("bin");
    QTest::addRow("attachment; filename in quotes")
        << header << QByteArray("attachment; filename=\"app.pkg\"") << QStringLiteral("app.pkg");
    QTest::addRow("no blank after the semicolon")
        << header << QByteArray("attachment;filename=\"app.pkg\"") << QStringLiteral("app.pkg");
    QTest::addRow("upper-case parameter name")
        << header << QByteArray("attachment; FILENAME=\"App.PKG\"") << QStringLiteral("App.PKG");
    // Read together with the rows on inner quotes and on a blank after the quote, this pins where
    // a name ends: at a quote directly followed by a semicolon or by the end of the value.
    QTest::addRow("two filename parameters, the first wins")
        << header << QByteArray("attachment; filename=\"a.pkg\"; filename=\"b.pkg\"")
        << QStringLiteral("a.pkg");
    // Only a name in quotes counts; a bare one is treated as if no name had been given.
    QTest::addRow("unquoted name")
        << header << QByteArray("attachment; filename=app.pkg") << QStringLiteral("bin");
    QTest::addRow("blank after the closing quote")
        << header << QByteArray("attachment; filename=\"app.pkg\" ; size=3")
        << QStringLiteral("bin");
    // Only the part after the last slash or backslash is kept, so a server cannot choose a
    // directory outside the builds directory.
    QTest::addRow("relative path climbing out")
        << header << QByteArray("filename=\"../../x.exe\"") << QStringLiteral("x.exe");
    QTest::addRow("backslash path")
        << header << QByteArray("filename=\"..\\\\dir\\\\y.exe\"") << QStringLiteral("y.exe");
    QTest::addRow("inner quotes kept by the greedy capture")
        << header << QByteArray("attachment; filename=\"a\"b.pkg\"") << QStringLiteral("a\"b.pkg");
    QTest::addRow("inline") << header << QByteArray("inline") << QStringLiteral("bin");
    QTest::addRow("lower-case header name")
        << QByteArray("content-disposition") << QByteArray("attachment; filename=\"low.pkg\"")
        << QStringLiteral("low.pkg");
    // An empty name in quotes is not the same as no name: there is no fallback to "bin", and the
    // request ends with a FileSave error.
    QTest::addRow("empty name: FileSave") << header << QByteArray("filename=\"\"") << QString();
}

void tst_ZelDownload::fileNameFromDisposition()
{
    QFETCH(QByteArray, headerName);
    QFETCH(QByteArray, value);
    QFETCH(QString, fileName);
    QTemporaryDir builds;
    QVERIFY(builds.isValid());
    // The length is given because of the zero byte inside: 6 + 1 + 4 = 11. Without it the body
    // would end after "binary".
    const QByteArray body("binary\0body", 11);
    HeaderList headers;
    if (!headerName.isEmpty())
        headers.append({ headerName, value });
    TestServer server(
        TestServer::replyWith(TestServer::reply(200, body, "application/octet-stream", headers)));
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(6, server.url(QStringLiteral("/bin")).toString(), builds.path());
    // The request already exists, but nothing can finish before the event loop runs, so attaching
    // the watch after the call loses no signal.
    auto outcome = watchRequest(client, 6);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->requestId, 6);
    QCOMPARE(outcome->code, 200);

    // The server's status stays 200 while the error code tells of the failed save, and nothing may
    // be created in the directory.
    if (fileName.isEmpty()) {
        QCOMPARE(outcome->errorCode, int(Error::FileSave));
        QCOMPARE(outcome->message, QString());
        QCOMPARE(entriesOf(builds.path()), QStringList());
        return;
    }
    const QString path = builds.path() + QLatin1Char('/') + fileName;
    QCOMPARE(outcome->errorCode, int(Error::No));
    // The path in the message has its quotes escaped, while the file on disk keeps the raw name:
    // a"b.pkg is reported as a\"b.pkg.
    QCOMPARE(
        outcome->message, quoted(QString(path).replace(QLatin1Char('"'), QLatin1String("\\\""))));
    QCOMPARE(entriesOf(builds.path()), QStringList(fileName));
    QCOMPARE(contentOf(path), body);
}

void tst_ZelDownload::pathMessageKeepsBuildsDirAsGiven_data()
{
    QTest::addColumn<QString>("buildsDir");
    QTest::addColumn<QString>("message");

    QTest::addRow("C:/builds") << QStringLiteral("C:/builds")
                               << QStringLiteral("\"C:/builds/app.pkg\"");
    // The directory is joined to the name as given, so the message shows two slashes; on disk this
    // is the same file as in the first row.
    QTest::addRow("trailing slash kept")
        << QStringLiteral("C:/builds/") << QStringLiteral("\"C:/builds//app.pkg\"");
}

// "C:/builds" is a relative path here; the test runs it inside a scratch
// working directory.
void tst_ZelDownload::pathMessageKeepsBuildsDirAsGiven()
{
    QFETCH(QString, buildsDir);
    QFETCH(QString, message);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(scratch.path()));
    // Used as a scope guard: a shared_ptr runs its deleter even for a null pointer, also when a
    // check returns early. It is declared after the scratch directory, so the process leaves that
    // directory before it is removed.
    const std::shared_ptr<void> restore(nullptr, [previous](void*) { QDir::setCurrent(previous); });
    QVERIFY(QDir().mkpath(QStringLiteral("C:/builds")));
    TestServer server(
        TestServer::replyWith(downloadReply(200, "x", "attachment; filename=\"app.pkg\"")));
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(1, server.url().toString(), buildsDir);
    auto outcome = watchRequest(client, 1);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->message, message);
    QCOMPARE(contentOf(scratch.filePath(QStringLiteral("C:/builds/app.pkg"))), QByteArray("x"));
}

// Each row gives the raw pieces of a reply, the error code and status expected, and whether the
// earlier file may be replaced.
void tst_ZelDownload::existingFile_data()
{
    QTest::addColumn<QList<QByteArray>>("parts");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("replaced");

    const QByteArray disposition = "attachment; filename=\"app.pkg\"";
    const QByteArray product = downloadReply(200, "new build", disposition);
    const auto row = [](const char* tag, const QList<QByteArray>& parts, Error::Code errorCode,
                         int code, bool replaced) {
        QTest::addRow("%s", tag) << parts << int(errorCode) << code << replaced;
    };
    row("replaced by a good download", { product }, Error::No, 200, true);
    row("replaced by a 203", { downloadReply(203, "new build", disposition) }, Error::No, 203,
        true);
    // Statuses such as 404 and 302 are reported through the code alone: the error code stays No,
    // yet the body is not saved.
    row("kept on a 404", { downloadReply(404, "not found", disposition) }, Error::No, 404, false);
    row("kept on a redirect", { downloadReply(302, "moved", disposition) }, Error::No, 302, false);
    // The header announces 1000 bytes and only 18 follow, so the transfer breaks off although the
    // status was 200.
    row("kept on a broken transfer",
        { "HTTP/1.1 200 OK\r\nContent-Disposition: " + disposition
            + "\r\nContent-Length: 1000\r\n\r\nonly the beginning" },
        Error::Network, 200, false);
    // A 2xx without the product: not ready, nothing, or only a part.
    row("kept on a 202", { downloadReply(202, "{\"status\":\"queued\"}", disposition) },
        Error::Network, 202, false);
    row("kept on a 204", { downloadReply(204, {}, disposition) }, Error::Network, 204, false);
    row("kept on a 205", { downloadReply(205, {}, disposition) }, Error::Network, 205, false);
    // The range 0-2 of 9 carries just "new" out of "new build". Since the request asked for no
    // range, saving it would pass off a fragment as the product.
    row("kept on an unrequested 206",
        { TestServer::reply(206, "new", "application/octet-stream",
            { { "Content-Disposition", disposition }, { "Content-Range", "bytes 0-2/9" } }) },
        Error::Network, 206, false);
    // The network layer takes the interim reply for the answer; the product
    // after it never reaches the request.
    row("kept on 103 then 200",
        { TestServer::interim(103, { { "Link", "</app.pkg>; rel=preload" } }), product },
        Error::Network, 103, false);
}

void tst_ZelDownload::existingFile()
{
    QFETCH(QList<QByteArray>, parts);
    QFETCH(int, errorCode);
    QFETCH(int, code);
    QFETCH(bool, replaced);
    QTemporaryDir builds;
    QVERIFY(builds.isValid());
    const QString path = builds.filePath(kTarget);
    // Much longer than the 9 bytes of the new build, so a file that was overwritten in place
    // without being cut would be noticed, as would one that was only partly touched.
    const QByteArray earlier = patternBytes(64 * 1024 + 3);
    QVERIFY(writeFile(path, earlier));
    TestServer server(TestServer::inParts(parts));
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(2, server.url().toString(), builds.path());
    auto outcome = watchRequest(client, 2);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, errorCode);
    QCOMPARE(outcome->code, code);
    QCOMPARE(outcome->message, replaced ? quoted(path) : QString());
    QVERIFY2(contentOf(path) == (replaced ? QByteArray("new build") : earlier),
        "the earlier file must stay byte for byte unless a product replaced it");
    // A temporary file that was neither renamed nor removed would turn up here as a second entry.
    QVERIFY2(entriesOf(builds.path()) == QStringList(kTarget),
        qPrintable(entriesOf(builds.path()).join(QLatin1Char(' '))));
}

void tst_ZelDownload::unwritableTarget_data()
{
    QTest::addColumn<QString>("buildsName");
    QTest::addColumn<bool>("targetIsDirectory");

    QTest::addRow("missing builds directory") << QStringLiteral("missing") << false;
    QTest::addRow("a directory at the target path") << QStringLiteral("builds") << true;
}

void tst_ZelDownload::unwritableTarget()
{
    QFETCH(QString, buildsName);
    QFETCH(bool, targetIsDirectory);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString buildsDir = scratch.filePath(buildsName);
    if (targetIsDirectory)
        QVERIFY(QDir().mkpath(buildsDir + QLatin1Char('/') + kTarget));
    TestServer server(
        TestServer::replyWith(downloadReply(200, "body", "attachment; filename=\"app.pkg\"")));
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(3, server.url().toString(), buildsDir);
    auto outcome = watchRequest(client, 3);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::FileSave));
    QCOMPARE(outcome->code, 200);
    QCOMPARE(outcome->message, QString());
    QCOMPARE(QFileInfo::exists(buildsDir), targetIsDirectory);
    if (targetIsDirectory)
        QCOMPARE(entriesOf(buildsDir), QStringList(kTarget));
}

#ifdef Q_OS_LINUX
void tst_ZelDownload::fullDiskSavesNothing_data()
{
    QTest::addColumn<qint64>("room");
    QTest::addColumn<int>("bodySize");
    // The last bytes of the body are sent only once the rest is on the disk, so
    // that they arrive in a read of their own, small enough to stay in a write
    // buffer until the save file's flush; 0 sends the body in one piece.
    QTest::addColumn<int>("tailSize");

    constexpr int kibibyte = 1024;
    constexpr int mebibyte = 1024 * kibibyte;
    QTest::addRow("no room, a 1-byte body") << qint64(0) << 1 << 0;
    QTest::addRow("room for 1 byte, a 4 KiB body") << qint64(1) << 4 * kibibyte << 0;
    QTest::addRow("room for 4 KiB, a 67 KiB body") << qint64(4 * kibibyte) << 67 * kibibyte << 0;
    QTest::addRow("room for 64 KiB, a 67 KiB body") << qint64(64 * kibibyte) << 67 * kibibyte << 0;
    QTest::addRow("room for 1 MiB, a 4 MiB body") << qint64(mebibyte) << 4 * mebibyte << 0;
    QTest::addRow("full in the last buffered block of 64 KiB")
        << qint64(64 * kibibyte) << 64 * kibibyte + 100 << 100;
    QTest::addRow("full in the last buffered block of 100 MiB")
        << qint64(100 * mebibyte - 100) << 100 * mebibyte << 100;
}

// A file-size limit makes the disk take `room` bytes and refuse the rest, as a
// full one would: no byte of the body may be lost without the download failing.
void tst_ZelDownload::fullDiskSavesNothing()
{
    QFETCH(qint64, room);
    QFETCH(int, bodySize);
    QFETCH(int, tailSize);
    QTemporaryDir builds;
    QVERIFY(builds.isValid());
    const QString path = builds.filePath(kTarget);
    QVERIFY(writeFile(path, "old build"));
    const QByteArray body = patternBytes(bodySize);
    HeldReply held;
    TestServer server(held.handler(headFor(body.size()), body.left(body.size() - tailSize)));

    rlimit previous {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = rlim_t(room);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::shared_ptr<void> restore(nullptr, [previous, previousHandler](void*) {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    });

    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(4, server.url().toString(), builds.path());
    auto outcome = watchRequest(client, 4);
    if (tailSize > 0) {
        QTRY_VERIFY_WITH_TIMEOUT(pendingBytesIn(builds.path()) == room, 30000);
        QVERIFY(held.socket);
        held.socket->write(body.right(tailSize));
        held.socket->disconnectFromHost();
    }
    QTRY_COMPARE_WITH_TIMEOUT(outcome->finishedCount, 1, 30000);
    QCOMPARE(outcome->errorCode, int(Error::FileSave));
    QCOMPARE(outcome->code, 200);
    QCOMPARE(outcome->message, QString());
    QCOMPARE(contentOf(path), QByteArray("old build"));
    QVERIFY2(entriesOf(builds.path()) == QStringList(kTarget),
        qPrintable(entriesOf(builds.path()).join(QLatin1Char(' '))));
    QCOMPARE(pendingBytesIn(builds.path()), 0);
}
#endif

void tst_ZelDownload::largeBodyArrivesIntact()
{
    QTemporaryDir builds;
    QVERIFY(builds.isValid());
    // The extra 5 bytes keep the size from being a multiple of any usual block size, so a short
    // last block that is not written would show.
    const QByteArray body = patternBytes(8 * 1024 * 1024 + 5);
    TestServer server(
        TestServer::replyWith(downloadReply(200, body, "attachment; filename=\"big.pkg\"")));
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(5, server.url().toString(), builds.path());
    auto outcome = watchRequest(client, 5);
    QTRY_COMPARE_WITH_TIMEOUT(outcome->finishedCount, 1, 30000);
    QCOMPARE(outcome->errorCode, int(Error::No));
    const QByteArray written = contentOf(builds.filePath(QStringLiteral("big.pkg")));
    QCOMPARE(written.size(), body.size());
    // Comparing the hashes inside QVERIFY2 keeps a failure message short instead of printing
    // megabytes of data.
    QVERIFY2(QCryptographicHash::hash(written, QCryptographicHash::Sha256)
            == QCryptographicHash::hash(body, QCryptographicHash::Sha256),
        "the downloaded file differs from the body sent");
}

// The body reaches the disk while it arrives, in a file beside the target;
// the target itself appears only once the reply is complete.
void tst_ZelDownload::bodyIsStreamedBeforeReplyFinishes()
{
    QTemporaryDir builds;
    QVERIFY(builds.isValid());
    const QByteArray body = patternBytes(2 * 1024 * 1024);
    const int half = body.size() / 2;
    HeldReply held;
    TestServer server(held.handler(headFor(body.size()), body.left(half)));
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(7, server.url().toString(), builds.path());
    auto outcome = watchRequest(client, 7);

    // Half of what was sent is enough here, 512 KB of 1 MB, since the rest may still sit in
    // buffers.
    QTRY_VERIFY2(pendingBytesIn(builds.path()) >= half / 2,
        "the first half must be on disk before the rest is sent");
    QCOMPARE(outcome->finishedCount, 0);
    // The target's name must not appear before the end, or another program could pick up an
    // incomplete file.
    QVERIFY(!QFileInfo::exists(builds.filePath(kTarget)));

    QVERIFY(held.socket);
    // First half and remainder add up to the length announced in the header, so the reply ends as
    // complete.
    sendAndClose(held.socket, body.mid(half));
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(entriesOf(builds.path()), QStringList(kTarget));
    QVERIFY(contentOf(builds.filePath(kTarget)) == body);
}

// The reply holds a bounded part of the body at a time; whatever the server
// has sent must still reach the save file while the server says nothing.
void tst_ZelDownload::everyArrivedByteIsDrainedWhileTheServerPauses()
{
    QTemporaryDir builds;
    QVERIFY(builds.isValid());
    const QByteArray body = patternBytes(8 * 1024 * 1024);
    const int sent = 4 * 1024 * 1024;
    HeldReply held;
    TestServer server(held.handler(headFor(body.size()), body.left(sent)));
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(9, server.url().toString(), builds.path());
    auto outcome = watchRequest(client, 9);

    // Asks for exactly the 4 MB sent, not for a lower bound: bytes still held in the reply or in a
    // write buffer would keep the count short and let the wait run out.
    QTRY_VERIFY2(pendingBytesIn(builds.path()) == sent,
        qPrintable(QStringLiteral("%1 of the %2 bytes sent before the pause are on disk")
                       .arg(pendingBytesIn(builds.path()))
                       .arg(sent)));
    QCOMPARE(outcome->finishedCount, 0);

    QVERIFY(held.socket);
    sendAndClose(held.socket, body.mid(sent));
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::No));
    QVERIFY(contentOf(builds.filePath(kTarget)) == body);
}

// The server has sent the whole body and goes quiet; a host thread slow
// enough that the body takes several time-outs to drain must still get it
// all: the time-out counts from the last handed-over bytes, never from the
// last bytes the server wrote.
void tst_ZelDownload::transferTimeoutSparesADownloadStillDraining()
{
    // Being a constant, this can be used in the lambda below without a capture; each piece then
    // costs 400 / 4 = 100 ms.
    const int timeoutMsec = 400;
    QTemporaryDir builds;
    QVERIFY(builds.isValid());
    const QByteArray body = patternBytes(4 * 1024 * 1024);
    TestServer server(TestServer::replyAndStall(headFor(body.size()) + body));
    ZelNetworkAccessManager client(nullptr);
    client.setTransferTimeout(timeoutMsec);
    client.downloadBinary(10, server.url().toString(), builds.path());
    auto outcome = watchRequest(client, 10);
    // The reply is fetched before the event loop runs, so the delay below is in place before the
    // first data arrives.
    QNetworkReply* reply = client.requestById(10)->reply();
    QVERIFY(reply);
    // Stands for a busy host or a slow disk: every piece costs a quarter of
    // the time-out.
    connect(reply, &QNetworkReply::readyRead, this, [] { QThread::msleep(timeoutMsec / 4); });

    QElapsedTimer drain;
    drain.start();
    QTRY_COMPARE_WITH_TIMEOUT(outcome->finishedCount, 1, 30000);
    QCOMPARE(outcome->errorCode, int(Error::No));
    // Guards the test itself: a drain shorter than two time-outs, 800 ms, would not show that the
    // time-out spares a slow reader.
    QVERIFY2(drain.elapsed() > 2 * timeoutMsec,
        qPrintable(QStringLiteral("the drain took only %1 ms").arg(drain.elapsed())));
    QVERIFY(contentOf(builds.filePath(kTarget)) == body);
}

void tst_ZelDownload::interruptedDownloadLeavesNoFile_data()
{
    QTest::addColumn<bool>("destroyClient");

    QTest::addRow("cancelAllRequests") << false;
    QTest::addRow("service client destroyed") << true;
}

void tst_ZelDownload::interruptedDownloadLeavesNoFile()
{
    QFETCH(bool, destroyClient);
    QTemporaryDir builds;
    QVERIFY(builds.isValid());
    const QString path = builds.filePath(kTarget);
    QVERIFY(writeFile(path, "old build"));
    const QByteArray body = patternBytes(1024 * 1024);
    HeldReply held;
    TestServer server(held.handler(headFor(body.size()), body.left(body.size() / 2)));
    auto client = std::make_unique<ZelNetworkAccessManager>(nullptr);
    client->downloadBinary(8, server.url().toString(), builds.path());
    auto outcome = watchRequest(*client, 8);
    // Waits until part of the body is on disk, so that the interruption has a temporary file to
    // get rid of.
    QTRY_VERIFY(pendingBytesIn(builds.path()) > 0);

    if (destroyClient)
        client.reset();
    else
        client->cancelAllRequests();
    // No event loop runs in between: cancelAllRequests() has to report the end before it returns,
    // while a destroyed client reports nothing at all.
    QCOMPARE(outcome->finishedCount, destroyClient ? 0 : 1);
    if (!destroyClient) {
        QCOMPARE(outcome->errorCode, int(Error::Network));
        QCOMPARE(outcome->message, QString());
    }
    QCOMPARE(entriesOf(builds.path()), QStringList(kTarget));
    // The directory listing cannot show unnamed files, so this checks that none is still held open
    // either.
    QCOMPARE(pendingBytesIn(builds.path()), 0);
    QCOMPARE(contentOf(path), QByteArray("old build"));
}

// Found by fuzzing: names that are the builds directory or its parent were
// passed on as file names.
void tst_ZelDownload::dotNamesAreNoFileNames_data()
{
    QTest::addColumn<QByteArray>("disposition");
    QTest::addRow("dot") << QByteArray("attachment; filename=\".\"");
    QTest::addRow("dot dot") << QByteArray("attachment; filename=\"..\"");
    // The name is cut down to its last part first, so the check for dot names has to come after
    // that; "a/.." would pass an earlier one.
    QTest::addRow("dot dot after a directory") << QByteArray("attachment; filename=\"a/..\"");
    QTest::addRow("dot dot after backslashes") << QByteArray("filename=\"..\\\\..\"");
}

void tst_ZelDownload::dotNamesAreNoFileNames()
{
    QFETCH(QByteArray, disposition);
    // The empty result is what makes a download end with FileSave, as the row with the empty name
    // shows.
    QCOMPARE(ZelDownloadBinaryRequest::fileNameFromDisposition(disposition), QString());
}

// The builds directory lies inside another temporary directory, so that ".." leads to a place the
// test can inspect. Both levels are listed afterwards: the outer one may hold only the builds
// directory, and that one must stay empty.
void tst_ZelDownload::downloadNamedDotDotSavesNothing()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("builds")));
    TestServer server(TestServer::replyWith(TestServer::reply(200, "binary",
        "application/octet-stream", { { "content-disposition", "attachment; filename=\"..\"" } })));
    ZelNetworkAccessManager client(nullptr);
    client.downloadBinary(1, server.url().toString(), dir.filePath(QStringLiteral("builds")));
    auto outcome = watchRequest(client, 1);
    // The request is looked up while it is still pending; its finish can come only once wait()
    // runs the event loop.
    QSignalSpy finished(client.requestById(1), &ZelNetworkRequestBase::finished);
    QVERIFY(finished.wait());

    QCOMPARE(outcome->errorCode, int(Error::FileSave));
    QCOMPARE(outcome->message, QString());
    const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot;
    QCOMPARE(QDir(dir.path()).entryList(everything), QStringList(QStringLiteral("builds")));
    QVERIFY(QDir(dir.filePath(QStringLiteral("builds"))).entryList(everything).isEmpty());
}

// The file-name fuzz target's inputs (a content-disposition value) that once
// gave a directory's name.
void tst_ZelDownload::fuzzReproducersGiveNoDirectory_data()
{
    QTest::addColumn<QByteArray>("disposition");
    const auto inputs = fuzzReproducers(QFINDTESTDATA("data"), QStringLiteral("fuzz_filename"));
    // Without this check a data directory that was not found would leave no rows, and no input
    // would be tried.
    QVERIFY2(!inputs.isEmpty(), "the reproducers should be found beside the test");
    for (const auto& input : inputs)
        QTest::addRow("%s", qPrintable(input.first)) << input.second;
}

void tst_ZelDownload::fuzzReproducersGiveNoDirectory()
{
    QFETCH(QByteArray, disposition);
    const QString name = ZelDownloadBinaryRequest::fileNameFromDisposition(disposition);
    // Unlike the dot-name test, this does not ask for an empty result: any plain name will do, as
    // long as it is neither a directory's name nor contains a separator.
    QVERIFY2(name != QLatin1String(".") && name != QLatin1String(".."), qPrintable(name));
    QVERIFY2(
        !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')), qPrintable(name));
}

// Supplies the QCoreApplication whose event loop drives the client and the test server, both
// living in this process.
QTEST_GUILESS_MAIN(tst_ZelDownload)
#include "tst_zeldownload.moc"
