#include "messagecapture.h"
#include "responsewatch.h"
#include "testfiles.h"
#include "testserver.h"
#include "tlscertificate.h"

#include <zelpostfilerequest.h>

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace ZelNameSpace::Internal;

namespace {

// Rows whose server never finishes end through the client's transfer
// time-out; a row that hangs all the same fails after kFinishWithinMsec.
const int kStallMsec = 300;
const int kFinishWithinMsec = 15000;

// The row's outcome is Qt's choice between a failed and a complete reply.
const int kQtDecides = -1;

const QByteArray kExistingName = "existing.bin";
const QByteArray kExistingBytes = "an earlier download that must survive";

enum class Serve
{
    Refuse, // nothing listens
    SendAndClose,
    SendAndStall, // the connection stays open and nothing more comes
    Trickle, // one byte at a time, then close
    PiecesAndClose, // 64 KiB at a time, then close
};

struct Fault
{
    const char* name;
    Serve serve;
    QByteArray bytes;
    bool stalls; // the server never finishes: the row needs the time-out
    int errorCode;
    int code;
};

// The status line and headers of a reply a download would save over the
// earlier file of the same name, followed by the row's framing headers.
QByteArray headers(const QByteArray& framing)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
           "content-disposition: attachment; filename=\""
        + kExistingName + "\"\r\n" + framing + "\r\n";
}

QByteArray fillerHeaders(int count, int valueSize)
{
    QByteArray lines;
    for (int i = 0; i < count; ++i)
        lines += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(valueSize, 'h') + "\r\n";
    return lines;
}

// Every row is a failure of the transfer except the slow but correct one.
QList<Fault> faults()
{
    const int network = int(Error::Network);
    return {
        { "connection refused", Serve::Refuse, {}, false, network, 0 },
        { "empty reply", Serve::SendAndClose, {}, false, network, 0 },
        { "closed before the status line", Serve::SendAndClose, "HTTP/1.1 20", false, network, 0 },
        { "invalid status line", Serve::SendAndClose,
            "HTTP/1.1 two hundred OK\r\nContent-Length: 2\r\n\r\nhi", false, network, 0 },
        { "not HTTP at all", Serve::SendAndClose, "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, network,
            0 },
        { "closed in the middle of the headers", Serve::SendAndClose,
            "HTTP/1.1 200 OK\r\nContent-Type: application/oct", false, network, 0 },
        { "closed mid-body with a Content-Length", Serve::SendAndClose,
            headers("Content-Length: 1000\r\n") + "first bytes", false, network, 200 },
        { "Content-Length larger than the body, kept open", Serve::SendAndStall,
            headers("Content-Length: 1000\r\n") + "first bytes", true, network, 200 },
        { "negative Content-Length", Serve::SendAndClose,
            headers("Content-Length: -5\r\n") + "hello", false, network, 200 },
        { "Content-Length not a number", Serve::SendAndClose,
            headers("Content-Length: five\r\n") + "hello", false, network, 200 },
        { "Content-Length twice with different values", Serve::SendAndClose,
            headers("Content-Length: 5\r\nContent-Length: 50\r\n") + "hello", false, network, 200 },
        // Qt 5.15 now and then reports a chunked body cut short by the
        // server's close as complete, and the library cannot see the chunks.
        { "chunked body closed inside a chunk", Serve::SendAndClose,
            headers("Transfer-Encoding: chunked\r\n") + "a\r\nhel", false, kQtDecides, 200 },
        { "chunked body without its last chunk, kept open", Serve::SendAndStall,
            headers("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n", true, network, 200 },
        { "accepts and never answers", Serve::SendAndStall, {}, true, network, 0 },
        // Header bytes do not restart Qt's transfer timer, so the time-out
        // also bounds how long the whole header block may take. Let through,
        // Qt needs about two seconds per MiB of headers and then succeeds.
        { "3 MiB of headers", Serve::PiecesAndClose,
            headers(fillerHeaders(48, 64 * 1024) + "Content-Length: 5\r\n") + "hello", true,
            network, 0 },
        { "one byte at a time", Serve::Trickle,
            headers("Content-Length: 5\r\nConnection: close\r\n") + "hello", false, int(Error::No),
            200 },
    };
}

TestServer::Handler handlerFor(Serve serve, const QByteArray& bytes)
{
    switch (serve) {
    case Serve::SendAndStall:
        return TestServer::replyAndStall(bytes);
    case Serve::Trickle:
        return TestServer::trickle(bytes);
    case Serve::PiecesAndClose:
        return TestServer::trickle(bytes, 20, 16 * 1024);
    case Serve::Refuse:
    case Serve::SendAndClose:
        break;
    }
    return TestServer::replyWith(bytes);
}

// A place for the two requests that touch files: an archive to upload and
// a builds directory that already holds an earlier download.
struct Workspace
{
    QTemporaryDir dir;

    QString uploadPath() const { return dir.filePath(QStringLiteral("zipfile.zip")); }
    QString buildsDir() const { return dir.filePath(QStringLiteral("builds")); }
    QString existingPath() const
    {
        return buildsDir() + QLatin1Char('/') + QString::fromLatin1(kExistingName);
    }

    bool prepare(int uploadSize)
    {
        QFile upload(uploadPath());
        QFile existing(existingPath());
        return dir.isValid() && QDir(dir.path()).mkdir(QStringLiteral("builds"))
            && upload.open(QIODevice::WriteOnly)
            && upload.write(QByteArray(uploadSize, 'z')) == uploadSize
            && existing.open(QIODevice::WriteOnly)
            && existing.write(kExistingBytes) == kExistingBytes.size();
    }

    QStringList buildsEntries() const
    {
        return QDir(buildsDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QByteArray existingBytes() const
    {
        QFile file(existingPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

const QList<QByteArray> kKinds
    = { "GET", "sign-in", "portal form", "portal auth", "upload", "download" };

// Starts the request kind of that name, as a host would.
void startRequest(ZelNetworkAccessManager& client, const QByteArray& kind, int id, const QUrl& url,
    const Workspace& workspace)
{
    const QString address = url.toString();
    if (kind == "GET")
        client.get(id, address);
    else if (kind == "sign-in")
        client.signIn(id, address, QStringLiteral("SSO=ticket"));
    else if (kind == "portal form")
        client.ssoFormTalvor(id, address);
    else if (kind == "portal auth")
        client.ssoAuthTalvor(id, address, QStringLiteral("CASTGC=granted"));
    else if (kind == "upload")
        client.sendZipToRemoteCompiler(id, address, workspace.uploadPath());
    else if (kind == "download")
        client.downloadBinary(id, address, workspace.buildsDir());
    else
        qFatal("unknown request kind %s", kind.constData());
}

std::shared_ptr<Outcome> startAndWait(ZelNetworkAccessManager& client, const QByteArray& kind,
    const QUrl& url, const Workspace& workspace)
{
    const int id = 7;
    startRequest(client, kind, id, url, workspace);
    auto outcome = watchRequest(client, id);
    // A real event loop: the polling of QTRY_* would pace a trickling server.
    QSignalSpy finished(client.requestById(id), &ZelNetworkRequestBase::finished);
    if (!finished.wait(kFinishWithinMsec))
        qWarning("the %s request did not finish", kind.constData());
    if (client.requestById(id))
        qWarning("the %s request is still registered", kind.constData());
    return outcome;
}

const qint64 kDefaultMaxReplySize = qint64(64) << 20;

// A reply whose chunked body never ends: the headers, then chunks for as long
// as the client reads them. Notes when the client has closed the connection.
TestServer::Handler endlessChunks(const std::shared_ptr<bool>& closedByClient)
{
    return [closedByClient](const RecordedRequest&, QTcpSocket* socket) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket,
            [closedByClient] { *closedByClient = true; });
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n");
        const QByteArray payload = QByteArray("endless ").repeated(8 * 1024);
        const QByteArray chunk = QByteArray::number(payload.size(), 16) + "\r\n" + payload + "\r\n";
        auto more = [socket, chunk] {
            while (socket->state() == QAbstractSocket::ConnectedState
                && socket->bytesToWrite() < 4 * chunk.size()) {
                socket->write(chunk);
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
    };
}

// Qt's own complaint when a closed reply is read.
bool readAClosedReply(const MessageCapture& capture)
{
    return capture.contains(QStringLiteral("device not open"));
}

} // namespace

class tst_ZelBrokenServers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void brokenReply_data();
    void brokenReply();
    void serverClosesDuringUpload_data();
    void serverClosesDuringUpload();
    void unusableContentLengthIsANetworkFailure_data();
    void unusableContentLengthIsANetworkFailure();
    void uploadFileOutlivesItsFinishedRequest();
    void endlessReplyIsCutAtTheLimit_data();
    void endlessReplyIsCutAtTheLimit();
    void replySizeAgainstTheLimit_data();
    void replySizeAgainstTheLimit();
    void portalRequestsDoNotReadAnAbortedReply_data();
    void portalRequestsDoNotReadAnAbortedReply();

private:
    QTemporaryDir m_tlsDir;
    TlsCertificate m_tls;
    QSslConfiguration m_savedTls;
};

void tst_ZelBrokenServers::initTestCase()
{
    QVERIFY(m_tlsDir.isValid());
    m_tls = TlsCertificate::generate(m_tlsDir.path());
    QVERIFY2(!m_tls.isNull(), "openssl should make a certificate");
    m_savedTls = QSslConfiguration::defaultConfiguration();
}

// The default TLS configuration is process-wide.
void tst_ZelBrokenServers::cleanup()
{
    QSslConfiguration::setDefaultConfiguration(m_savedTls);
}

void tst_ZelBrokenServers::brokenReply_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<int>("serve");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("stalls");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<int>("code");
    for (const Fault& fault : faults()) {
        for (const QByteArray& kind : kKinds) {
            QTest::addRow("%s, %s", kind.constData(), fault.name)
                << kind << int(fault.serve) << fault.bytes << fault.stalls << fault.errorCode
                << fault.code;
        }
    }
}

void tst_ZelBrokenServers::brokenReply()
{
    QFETCH(QByteArray, kind);
    QFETCH(int, serve);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, stalls);
    QFETCH(int, errorCode);
    QFETCH(int, code);
    Workspace workspace;
    QVERIFY(workspace.prepare(4096));
    TestServer server(handlerFor(Serve(serve), bytes));
    const QUrl url = Serve(serve) == Serve::Refuse ? TestServer::refusingUrl(QStringLiteral("/x"))
                                                   : server.url(QStringLiteral("/x"));
    ZelNetworkAccessManager client(nullptr);
    if (stalls)
        client.setTransferTimeout(kStallMsec);

    const auto outcome = startAndWait(client, kind, url, workspace);
    QCOMPARE(outcome->finishedCount, 1);
    if (errorCode == kQtDecides)
        QVERIFY(outcome->errorCode == int(Error::No) || outcome->errorCode == int(Error::Network));
    else
        QCOMPARE(outcome->errorCode, errorCode);
    QCOMPARE(outcome->code, code);

    if (kind != "download")
        return;
    if (outcome->errorCode == int(Error::No)) {
        QCOMPARE(workspace.buildsEntries(), QStringList(QString::fromLatin1(kExistingName)));
        QVERIFY2(workspace.existingBytes() != kExistingBytes, "a complete reply replaces the file");
        return;
    }
    QCOMPARE(outcome->message, QString());
    QCOMPARE(workspace.buildsEntries(), QStringList(QString::fromLatin1(kExistingName)));
    QVERIFY2(workspace.existingBytes() == kExistingBytes,
        "a failed download must leave the earlier file as it was");
}

void tst_ZelBrokenServers::serverClosesDuringUpload_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("bodyBytesBeforeClose");
    for (const bool tls : { false, true }) {
        const char* scheme = tls ? "HTTPS" : "HTTP";
        QTest::addRow("%s, closed after the headers", scheme) << tls << 0;
        QTest::addRow("%s, closed after part of the body", scheme) << tls << 256 * 1024;
    }
}

void tst_ZelBrokenServers::serverClosesDuringUpload()
{
    QFETCH(bool, tls);
    QFETCH(int, bodyBytesBeforeClose);
    const int uploadSize = 8 * 1024 * 1024;
    Workspace workspace;
    QVERIFY(workspace.prepare(uploadSize));
    TestServer server;
    if (tls) {
        m_tls.trustByDefault();
        server.setTls(m_tls.certificate, m_tls.key);
    }
    int largestBodySeen = 0;
    server.setHeadersHandler([&](const RecordedRequest&, QTcpSocket* socket) {
        auto received = std::make_shared<int>(0);
        auto cut = [&largestBodySeen, socket, received, bodyBytesBeforeClose] {
            *received += int(socket->readAll().size());
            largestBodySeen = qMax(largestBodySeen, *received);
            if (*received >= bodyBytesBeforeClose)
                socket->abort();
        };
        connect(socket, &QTcpSocket::readyRead, socket, cut);
        cut();
        return true;
    });
    ZelNetworkAccessManager client(nullptr);

    client.sendZipToRemoteCompiler(
        7, server.url(QStringLiteral("/upload")).toString(), workspace.uploadPath());
    auto* request = qobject_cast<ZelPostFileRequest*>(client.requestById(7));
    QVERIFY(request);
    QPointer<QNetworkReply> reply = request->reply();
    auto outcome = watchRequest(client, 7);
    QTRY_VERIFY_WITH_TIMEOUT(outcome->finishedCount > 0, kFinishWithinMsec);

    QCOMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    QCOMPARE(outcome->code, 0);
    QVERIFY2(!server.requests().isEmpty(), "the upload should have reached the server");
    QVERIFY2(largestBodySeen >= bodyBytesBeforeClose && largestBodySeen < uploadSize,
        qPrintable(QStringLiteral("the server closed after %1 body bytes").arg(largestBodySeen)));
    // Cut part-way, the upload may still have a read of its body queued: the
    // file closes with the reply.
    QTRY_VERIFY(reply.isNull());
    QVERIFY2(!isOpenInThisProcess(workspace.uploadPath()),
        "the upload file must be closed once its reply is gone");
    QVERIFY(QFile::exists(workspace.uploadPath()));
}

// Qt reads a body with such a length up to the end of the connection and
// reported a complete reply; a download then replaced a good earlier file
// with whatever had arrived.
void tst_ZelBrokenServers::unusableContentLengthIsANetworkFailure_data()
{
    QTest::addColumn<QByteArray>("contentLength");
    QTest::addColumn<int>("errorCode");
    QTest::addRow("negative") << QByteArray("Content-Length: -5\r\n") << int(Error::Network);
    QTest::addRow("with a sign") << QByteArray("Content-Length: +5\r\n") << int(Error::Network);
    QTest::addRow("not a number") << QByteArray("Content-Length: 5 bytes\r\n")
                                  << int(Error::Network);
    // Qt 6 drops a header line with an empty value: the reply is then one
    // without a Content-Length, whose body ends with the connection.
    QTest::addRow("empty") << QByteArray("Content-Length: \r\n")
                           << int(QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) ? Error::No
                                                                          : Error::Network);
    QTest::addRow("twice, different values")
        << QByteArray("Content-Length: 5\r\nContent-Length: 4\r\n") << int(Error::Network);
    QTest::addRow("a list of different values")
        << QByteArray("Content-Length: 5, 4\r\n") << int(Error::Network);
    QTest::addRow("twice, the same value")
        << QByteArray("Content-Length: 5\r\nContent-Length: 5\r\n") << int(Error::No);
    QTest::addRow("blanks around the value")
        << QByteArray("Content-Length:  5 \r\n") << int(Error::No);
}

void tst_ZelBrokenServers::unusableContentLengthIsANetworkFailure()
{
    QFETCH(QByteArray, contentLength);
    QFETCH(int, errorCode);
    Workspace workspace;
    QVERIFY(workspace.prepare(0));
    TestServer server(TestServer::replyWith(headers(contentLength) + "hello"));
    ZelNetworkAccessManager client(nullptr);

    const auto outcome = startAndWait(client, "download", server.url(), workspace);
    QCOMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, errorCode);
    QCOMPARE(outcome->code, 200);
    const QByteArray saved = errorCode == int(Error::No) ? QByteArray("hello") : kExistingBytes;
    QCOMPARE(workspace.existingBytes(), saved);
}

// The finished request deleted its upload file while Qt's upload machinery
// could still read it from a queued call: a use after free, seen as a crash
// now and then when the server answered right after the body.
void tst_ZelBrokenServers::uploadFileOutlivesItsFinishedRequest()
{
    Workspace workspace;
    QVERIFY(workspace.prepare(64 * 1024));
    TestServer server(TestServer::replyWith(TestServer::reply(200, "stored")));
    ZelNetworkAccessManager client(nullptr);
    client.sendZipToRemoteCompiler(7, server.url().toString(), workspace.uploadPath());
    auto* request = qobject_cast<ZelPostFileRequest*>(client.requestById(7));
    QVERIFY(request);
    const QPointer<ZelPostFileRequest> liveRequest = request;
    const QPointer<QFile> file = request->file();
    const QPointer<QNetworkReply> reply = request->reply();
    QSignalSpy finished(request, &ZelNetworkRequestBase::finished);

    QVERIFY(finished.wait(kFinishWithinMsec));
    QVERIFY2(!liveRequest, "the client deletes a finished request");
    QVERIFY2(file, "the upload file must live as long as the reply that reads it");
    QVERIFY2(!file->isOpen(), "the upload file is closed when the request finishes");
    QTRY_VERIFY2(!reply, "the client lets the finished reply go");
    QVERIFY2(!file, "the upload file goes with its reply");
    QVERIFY(QFile::exists(workspace.uploadPath()));
}

// The portal requests read the body of a reply that the transfer time-out
// had aborted and closed, and Qt warned about reading a closed device.
void tst_ZelBrokenServers::portalRequestsDoNotReadAnAbortedReply_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addRow("portal form") << QByteArray("portal form");
    QTest::addRow("portal auth") << QByteArray("portal auth");
}

void tst_ZelBrokenServers::portalRequestsDoNotReadAnAbortedReply()
{
    QFETCH(QByteArray, kind);
    Workspace workspace;
    QVERIFY(workspace.prepare(0));
    TestServer server(TestServer::replyAndStall(headers("Content-Length: 100\r\n") + "part"));
    ZelNetworkAccessManager client(nullptr);
    client.setTransferTimeout(kStallMsec);
    MessageCapture capture;

    const auto outcome = startAndWait(client, kind, server.url(), workspace);
    QCOMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    QVERIFY2(!readAClosedReply(capture), qPrintable(capture.joined()));
}

void tst_ZelBrokenServers::endlessReplyIsCutAtTheLimit_data()
{
    QTest::addColumn<QByteArray>("kind");
    for (const QByteArray& kind : kKinds) {
        if (kind != "download")
            QTest::addRow("%s", kind.constData()) << kind;
    }
}

// Without a bound the reply would never finish, and the host's memory would
// grow for as long as the service sends.
void tst_ZelBrokenServers::endlessReplyIsCutAtTheLimit()
{
    QFETCH(QByteArray, kind);
    Workspace workspace;
    QVERIFY(workspace.prepare(4096));
    auto closedByClient = std::make_shared<bool>(false);
    TestServer server(endlessChunks(closedByClient));
    const qint64 limit = 1 << 20;
    ZelNetworkAccessManager client(nullptr);
    client.setMaxReplySize(limit);

    const auto outcome = startAndWait(client, kind, server.url(QStringLiteral("/x")), workspace);
    QCOMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    QCOMPARE(outcome->code, 200);
    QVERIFY2(!outcome->message.contains(QLatin1String("endless")), qPrintable(outcome->message));
    QTRY_VERIFY2(*closedByClient, "the client should drop the connection");
}

void tst_ZelBrokenServers::replySizeAgainstTheLimit_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("whole");
    const int mebibyte = 1 << 20;
    QTest::addRow("one byte under the limit")
        << QByteArray("GET") << qint64(mebibyte) << mebibyte - 1 << true;
    QTest::addRow("exactly the limit") << QByteArray("GET") << qint64(mebibyte) << mebibyte << true;
    QTest::addRow("one byte over the limit")
        << QByteArray("GET") << qint64(mebibyte) << mebibyte + 1 << false;
    QTest::addRow("no limit") << QByteArray("GET") << qint64(0) << 3 * mebibyte << true;
    QTest::addRow("sign-in over the limit")
        << QByteArray("sign-in") << qint64(mebibyte) << 2 * mebibyte << false;
    QTest::addRow("the download streams to disk")
        << QByteArray("download") << qint64(mebibyte) << 3 * mebibyte << true;
}

void tst_ZelBrokenServers::replySizeAgainstTheLimit()
{
    QFETCH(QByteArray, kind);
    QFETCH(qint64, limit);
    QFETCH(int, size);
    QFETCH(bool, whole);
    Workspace workspace;
    QVERIFY(workspace.prepare(4096));
    const QByteArray body(size, 'b');
    TestServer server(TestServer::replyWith(TestServer::reply(200, body, "application/octet-stream",
        { { "content-disposition", "attachment; filename=\"" + kExistingName + "\"" } })));
    ZelNetworkAccessManager client(nullptr);
    QCOMPARE(client.maxReplySize(), kDefaultMaxReplySize);
    client.setMaxReplySize(limit);

    const auto outcome = startAndWait(client, kind, server.url(QStringLiteral("/x")), workspace);
    QCOMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(whole ? Error::No : Error::Network));
    if (kind == "download")
        QCOMPARE(workspace.existingBytes(), body);
    else if (whole)
        QVERIFY(outcome->message.contains(QString::fromLatin1(body)));
    else
        QVERIFY(!outcome->message.contains(QLatin1Char('b')));
}

QTEST_GUILESS_MAIN(tst_ZelBrokenServers)
#include "tst_zelbrokenservers.moc"
