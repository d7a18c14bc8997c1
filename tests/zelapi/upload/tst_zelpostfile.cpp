#include "messagecapture.h"
#include "responsewatch.h"
#include "testfiles.h"
#include "testserver.h"

#include <zelnetworkaccessmanager.h>
#include <zelpostfilerequest.h>
#include <zelresponse.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace ZelNameSpace::Internal;

namespace {

// Binary content with zero bytes and every byte value, of an odd size.
QByteArray archiveBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Since 7 is odd, each run of 256 bytes holds every value once, and i / 256 shifts each run by
    // one: byte 0 is 0, byte 256 is (1792 + 1) & 0xff = 1. Neighbouring runs therefore differ, so
    // a lost or swapped piece shows up. The int product limits size to about 306 million, far
    // above the 16 MiB used here.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 256) & 0xff);
    return bytes;
}

// A file of the given size: the pattern whole up to a mebibyte; past that
// sparse, with a mebibyte of the pattern every 64 MiB and at the end, so a
// large file costs no disk and a piece sent out of place still shows.
bool writeUploadFile(const QString& path, qint64 size)
{
    const qint64 patterned = 1024 * 1024;
    if (size <= patterned)
        return writeFile(path, archiveBytes(int(size)));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return false;
    const QByteArray island = archiveBytes(int(patterned));
    for (qint64 offset = 0; offset < size; offset += 64 * patterned) {
        const qint64 at = qMin(offset, size - patterned);
        if (!file.seek(at) || file.write(island) != island.size())
            return false;
    }
    return file.seek(size - patterned) && file.write(island) == island.size() && file.flush();
}

QByteArray md5OfFile(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result() : QByteArray();
}

// What a server received of one upload's body: its size and hash, taken as
// the bytes arrive, none of them kept.
struct ReceivedBody
{
    QCryptographicHash hash { QCryptographicHash::Md5 };
    qint64 size = 0;
};

// Takes each upload over once its head is in, hashes the body and answers
// 200 after its last byte (Content-Length).
TestServer::HeadersHandler hashingUploads(const std::shared_ptr<ReceivedBody>& body)
{
    return [body](const RecordedRequest& head, QTcpSocket* socket) {
        const qint64 expected = head.header("Content-Length").toLongLong();
        const auto take = [body, socket, expected](const QByteArray& bytes) {
            body->hash.addData(bytes);
            body->size += bytes.size();
            if (body->size >= expected && socket->state() == QAbstractSocket::ConnectedState)
                sendAndClose(socket, TestServer::reply(200, "stored"));
        };
        take(head.body);
        QObject::connect(
            socket, &QTcpSocket::readyRead, socket, [socket, take] { take(socket->readAll()); });
        return true;
    };
}

// Built with Qt 6 on Linux, a file with bytes is posted from its mapping.
bool postsMappedBytes(qint64 size)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && defined(Q_OS_LINUX)
    return size > 0;
#else
    Q_UNUSED(size);
    return false;
#endif
}

// How an upload is ended while its body is still being read. The table carries these values as int
// and the test converts them back.
enum class UploadEnd
{
    CancelRequest,
    CancelAllRequests,
    AnsweredEarly
};

} // namespace

class tst_ZelPostFile : public QObject
{
    Q_OBJECT

private slots:
    void sendZipToRemoteCompiler();
    void bodyIsTheFileByteForByte_data();
    void bodyIsTheFileByteForByte();
    void postFileHeaders_data();
    void postFileHeaders();
    void missingFile();
    void unreachableServiceClosesFile();
    void interimThenFinalReply();
    void endedUploadLeavesTheBodyToTheNetworkLayer_data();
    void endedUploadLeavesTheBodyToTheNetworkLayer();
};

void tst_ZelPostFile::sendZipToRemoteCompiler()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("zipfile.zip"));
    const QByteArray content = archiveBytes(3 * 1024 * 1024 + 17);
    QVERIFY(writeFile(zipPath, content));
    TestServer server(TestServer::replyWith(
        TestServer::reply(201, R"({"project": 12, "results": []})", "application/json")));
    ZelNetworkAccessManager client(nullptr);
    client.m_sessionCookie = "SID=abc; Path=/";

    client.sendZipToRemoteCompiler(21, server.url(QStringLiteral("/upload")).toString(), zipPath);
    auto* request = qobject_cast<ZelPostFileRequest*>(client.requestById(21));
    QVERIFY(request);
    // The comparison covers the order too, so setting the headers in another sequence or adding
    // one fails here. Headers the network layer adds itself are not in this list.
    QCOMPARE(request->networkRequest().rawHeaderList(),
        QList<QByteArray>({ "Cookie", "Content-Type", "Content-Length", "Content-Disposition" }));
    // Starts as true so that the test also fails if the finished signal never reaches the lambda
    // below.
    bool fileOpenAtFinish = true;
    // The file is looked at inside the signal because the request surely exists while it emits;
    // after the wait it may be gone. The connection comes after the send call, so the signal must
    // not be emitted before the event loop runs.
    connect(request, &ZelNetworkRequestBase::finished, this,
        [&] { fileOpenAtFinish = request->file()->isOpen(); });
    auto outcome = watchRequest(client, 21);
    QTRY_COMPARE(outcome->finishedCount, 1);

    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->code, 201);
    QCOMPARE(outcome->message, QStringLiteral(R"({"project": 12, "results": []})"));
    QVERIFY2(!fileOpenAtFinish, "the upload file must be closed when the request finishes");
    QVERIFY2(QFile::exists(zipPath), "the upload file must stay on disk");

    // If nothing was recorded, value(0) gives an empty record, and the comparisons fail instead of
    // reading past the end of the list.
    const RecordedRequest sent = server.requests().value(0);
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.target, QByteArray("/upload"));
    // The stored cookie text goes out whole, with its Path attribute.
    QCOMPARE(sent.header("Cookie"), QByteArray("SID=abc; Path=/"));
    QCOMPARE(sent.header("Content-Type"), QByteArray("application/zip"));
    QCOMPARE(sent.header("Content-Length"), QByteArray::number(content.size()));
    QCOMPARE(sent.header("Content-Disposition"), QByteArray("attachment; filename=zipfile.zip"));
    QVERIFY2(sent.body == content, "the body must be the file's bytes");
}

void tst_ZelPostFile::bodyIsTheFileByteForByte_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addRow("empty") << qint64(0);
    QTest::addRow("one byte") << qint64(1);
    QTest::addRow("one mebibyte") << qint64(1024 * 1024);
    QTest::addRow("600 MB") << qint64(600 * 1000 * 1000);
}

// The same bytes go out whether the body is the file device or its mapped
// bytes; the upload reports its progress up to the whole file, and once
// its reply is gone nothing of the file stays open or mapped.
void tst_ZelPostFile::bodyIsTheFileByteForByte()
{
    QFETCH(qint64, size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("zipfile.zip"));
    QVERIFY(writeUploadFile(zipPath, size));
    auto received = std::make_shared<ReceivedBody>();
    TestServer server;
    server.setHeadersHandler(hashingUploads(received));
    ZelNetworkAccessManager client(nullptr);

    client.sendZipToRemoteCompiler(5, server.url(QStringLiteral("/upload")).toString(), zipPath);
    auto* request = qobject_cast<ZelPostFileRequest*>(client.requestById(5));
    QVERIFY(request);
    QCOMPARE(request->body() != request->file(), postsMappedBytes(size));
    QPointer<QNetworkReply> reply = request->reply();
    qint64 reported = 0;
    connect(reply, &QNetworkReply::uploadProgress, this,
        [&](qint64 sent, qint64 total) { reported = qMax(reported, total > 0 ? sent : 0); });
    auto outcome = watchRequest(client, 5);
    // An event loop of its own: QTRY_* sleeps between its looks, and the
    // server (in this thread) then reads nothing, which on busy cores made a
    // 600 MB upload take minutes.
    QSignalSpy finished(request, &ZelNetworkRequestBase::finished);
    QVERIFY(finished.wait(120000));
    QCOMPARE(outcome->finishedCount, 1);

    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->code, 200);
    QCOMPARE(received->size, size);
    QVERIFY2(received->hash.result() == md5OfFile(zipPath), "the body differs from the file");
    if (size > 0)
        QCOMPARE(reported, size);
    QTRY_VERIFY(reply.isNull());
    QVERIFY2(!isOpenInThisProcess(zipPath), "the file stays open or mapped after its reply");
}

void tst_ZelPostFile::postFileHeaders_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<bool>("auth");
    // The cookie the client holds, as opposed to sentCookie, the one expected on the wire. An
    // empty sentCookie or disposition means that the header must be absent, not sent with an empty
    // value.
    QTest::addColumn<QByteArray>("sessionCookie");
    QTest::addColumn<QByteArray>("sentCookie");
    QTest::addColumn<QByteArray>("disposition");

    QTest::addRow("auth false with a session cookie")
        << QStringLiteral("a.txt") << QByteArray("text") << QStringLiteral("text/plain") << false
        << QByteArray("SID=1") << QByteArray() << QByteArray("attachment; filename=a.txt");
    QTest::addRow("auth true without a session cookie")
        << QStringLiteral("a.txt") << QByteArray("text") << QStringLiteral("text/plain") << true
        << QByteArray() << QByteArray() << QByteArray("attachment; filename=a.txt");
    // Without a content type the request is prepared with no type, length or disposition, but the
    // cookie and the body still go out. The explicit length 9 keeps the bytes after the zero byte.
    QTest::addRow("empty content type")
        << QStringLiteral("a.bin") << QByteArray("raw\0bytes", 9) << QString() << true
        << QByteArray("SID=1") << QByteArray("SID=1") << QByteArray();
    QTest::addRow("name with blanks, unquoted")
        << QStringLiteral("my project build.zip") << QByteArray("zip")
        << QStringLiteral("application/zip") << true << QByteArray("SID=1") << QByteArray("SID=1")
        << QByteArray("attachment; filename=my project build.zip");
    // An empty file is a valid upload: it gets the full set of headers, with a Content-Length of
    // 0.
    QTest::addRow("zero-byte file")
        << QStringLiteral("empty.zip") << QByteArray() << QStringLiteral("application/zip") << true
        << QByteArray("SID=1") << QByteArray("SID=1")
        << QByteArray("attachment; filename=empty.zip");
}

void tst_ZelPostFile::postFileHeaders()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);
    QFETCH(QString, contentType);
    QFETCH(bool, auth);
    QFETCH(QByteArray, sessionCookie);
    QFETCH(QByteArray, sentCookie);
    QFETCH(QByteArray, disposition);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(fileName);
    QVERIFY(writeFile(path, content));
    TestServer server(TestServer::replyWith(TestServer::reply(200, "stored")));
    ZelNetworkAccessManager client(nullptr);
    client.m_sessionCookie = sessionCookie;

    client.postFile(3, server.url(QStringLiteral("/files")).toString(), path, contentType, auth);
    // This reference points into the request, so it is used only before the wait below, after
    // which the request may no longer exist.
    const QNetworkRequest& prepared = client.requestById(3)->networkRequest();
    QCOMPARE(prepared.hasRawHeader("Cookie"), !sentCookie.isEmpty());
    QCOMPARE(prepared.header(QNetworkRequest::ContentTypeHeader).isValid(), !contentType.isEmpty());
    QCOMPARE(
        prepared.header(QNetworkRequest::ContentLengthHeader).isValid(), !contentType.isEmpty());
    QCOMPARE(prepared.hasRawHeader("Content-Disposition"), !disposition.isEmpty());
    auto outcome = watchRequest(client, 3);
    QTRY_COMPARE(outcome->finishedCount, 1);

    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->code, 200);
    // The body arrives as a quoted string, whereas the JSON reply in sendZipToRemoteCompiler comes
    // through unchanged.
    QCOMPARE(outcome->message, QStringLiteral("\"stored\""));
    const RecordedRequest sent = server.requests().value(0);
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.hasHeader("Cookie"), !sentCookie.isEmpty());
    QCOMPARE(sent.header("Cookie"), sentCookie);
    QCOMPARE(sent.hasHeader("Content-Disposition"), !disposition.isEmpty());
    QCOMPARE(sent.header("Content-Disposition"), disposition);
    // The sent type and length are checked only when the caller gave a type, since otherwise the
    // network layer may fill them in itself.
    if (!contentType.isEmpty()) {
        QCOMPARE(sent.header("Content-Type"), contentType.toLatin1());
        QCOMPARE(sent.header("Content-Length"), QByteArray::number(content.size()));
    }
    QCOMPARE(sent.body, content);
}

void tst_ZelPostFile::missingFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestServer server;
    ZelNetworkAccessManager client(nullptr);
    client.m_sessionCookie = "SID=1";
    client.sendZipToRemoteCompiler(9, server.url(QStringLiteral("/upload")).toString(),
        dir.filePath(QStringLiteral("missing.zip")));
    // The failure is already visible in the prepared request, yet it is reported later through the
    // usual finish, so callers need no separate path for it.
    QVERIFY2(client.requestById(9)->networkRequest().url().isEmpty(),
        "a file that cannot be opened leaves the request without an address");
    auto outcome = watchRequest(client, 9);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->requestId, 9);
    QCOMPARE(outcome->errorCode, int(Error::FileOpen));
    // No HTTP exchange took place, so the status code stays 0 and the message is an empty quoted
    // string.
    QCOMPARE(outcome->code, 0);
    QCOMPARE(outcome->message, QStringLiteral("\"\""));
    QCOMPARE(server.requests().size(), 0);
}

void tst_ZelPostFile::unreachableServiceClosesFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("zipfile.zip"));
    QVERIFY(writeFile(path, "zip"));
    ZelNetworkAccessManager client(nullptr);
    client.sendZipToRemoteCompiler(
        4, TestServer::refusingUrl(QStringLiteral("/upload")).toString(), path);
    auto* request = qobject_cast<ZelPostFileRequest*>(client.requestById(4));
    QVERIFY(request);
    bool fileOpenAtFinish = true;
    connect(request, &ZelNetworkRequestBase::finished, this,
        [&] { fileOpenAtFinish = request->file()->isOpen(); });
    auto outcome = watchRequest(client, 4);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    QVERIFY(!fileOpenAtFinish);
    QVERIFY(QFile::exists(path));
}

// The network layer delivers the interim reply as the answer; the upload's
// real answer (the project id) is lost, so the upload must not look done.
void tst_ZelPostFile::interimThenFinalReply()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("zipfile.zip"));
    QVERIFY(writeFile(zipPath, archiveBytes(64 * 1024 + 5)));
    TestServer server(TestServer::inParts({ TestServer::interim(103),
        TestServer::reply(201, R"({"project": 12, "results": []})", "application/json") }));
    ZelNetworkAccessManager client(nullptr);
    client.sendZipToRemoteCompiler(6, server.url(QStringLiteral("/upload")).toString(), zipPath);
    auto outcome = watchRequest(client, 6);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    QCOMPARE(outcome->code, 103);
    // The server received all 65541 bytes, so the error above comes from the answer and not from a
    // broken upload.
    QCOMPARE(server.requests().value(0).body.size(), 64 * 1024 + 5);
}

void tst_ZelPostFile::endedUploadLeavesTheBodyToTheNetworkLayer_data()
{
    QTest::addColumn<int>("end");
    QTest::addRow("cancelRequest") << int(UploadEnd::CancelRequest);
    QTest::addRow("cancelAllRequests") << int(UploadEnd::CancelAllRequests);
    QTest::addRow("answered before the body was read") << int(UploadEnd::AnsweredEarly);
}

// An upload that ends while the network layer still reads its body (Qt 6
// reads it from a call queued on the host's thread): the body may close
// only once the reply has let go of it, and then it does close.
void tst_ZelPostFile::endedUploadLeavesTheBodyToTheNetworkLayer()
{
    QFETCH(int, end);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("zipfile.zip"));
    // The body must be larger than what the sockets can buffer, or the upload could be through
    // before the test ends it.
    QVERIFY(writeFile(zipPath, archiveBytes(16 * 1024 * 1024)));
    // The server takes the head and then reads no byte of the body.
    QPointer<QTcpSocket> held;
    TestServer server;
    server.setHeadersHandler([&](const RecordedRequest&, QTcpSocket* socket) {
        held = socket;
        return true;
    });
    ZelNetworkAccessManager client(nullptr);
    client.sendZipToRemoteCompiler(8, server.url(QStringLiteral("/upload")).toString(), zipPath);
    auto outcome = watchRequest(client, 8);
    // Taken while the request still exists; the pointer turns null when the reply is destroyed,
    // which the test waits for later.
    QPointer<QNetworkReply> reply = client.requestById(8)->reply();
    qint64 sent = 0;
    connect(reply, &QNetworkReply::uploadProgress, this, [&](qint64 bytes, qint64) { sent = bytes; });
    // Both conditions are needed before ending the upload: the server has the head and a socket to
    // answer on, and the network layer has begun to send the body.
    QTRY_VERIFY(held);
    QTRY_VERIFY(sent > 0);

    // Collects messages from just before the upload is ended, when a read from a closed body would
    // produce a warning.
    MessageCapture capture;
    switch (UploadEnd(end)) {
    case UploadEnd::CancelRequest:
        client.cancelRequest(8);
        break;
    case UploadEnd::CancelAllRequests:
        client.cancelAllRequests();
        break;
    case UploadEnd::AnsweredEarly:
        sendAndClose(held, TestServer::reply(413, "too large"));
        break;
    }
    QTRY_COMPARE(outcome->finishedCount, 1);
    // For an early answer the test requires one finish but leaves the error code open.
    if (UploadEnd(end) != UploadEnd::AnsweredEarly)
        QCOMPARE(outcome->errorCode, int(Error::Network));
    QTRY_VERIFY(reply.isNull());
    // Carries out deletions still pending from deleteLater, then runs queued calls, so that a late
    // read of the body happens before the checks and not after them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QVERIFY2(!capture.contains(QStringLiteral("device not open")), qPrintable(capture.joined()));
    // The request may be gone by now, so the check goes by the file's path and not through
    // request->file() as in the tests above.
    QVERIFY2(!isOpenInThisProcess(zipPath), "the body closes once the reply is gone");
    QVERIFY(QFile::exists(zipPath));
}

QTEST_GUILESS_MAIN(tst_ZelPostFile)
#include "tst_zelpostfile.moc"
