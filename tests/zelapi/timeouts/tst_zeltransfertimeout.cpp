#include "responsewatch.h"
#include "testserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace ZelNameSpace::Internal;

namespace {

const int kTimeoutMsec = 600;

// Replies that start and then stop sending: the network layer alone would
// wait for the rest forever.
QByteArray stalledReply(const QByteArray& kind)
{
    if (kind == "silent")
        return {};
    if (kind == "headers only")
        return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    // Promises 1000 bytes and delivers 11, so a download already has data in hand when it stalls.
    if (kind == "part of the body")
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
               "content-disposition: attachment; filename=\"stalled.bin\"\r\n"
               "Content-Length: 1000\r\n\r\nfirst bytes";
    // Any other kind, here "broken chunks", gets one whole five-byte chunk but not the zero-length
    // chunk that would end the body.
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n";
}

} // namespace

class tst_ZelTransferTimeout : public QObject
{
    Q_OBJECT

private slots:
    void defaultIsNone();
    void stalledRequestEnds_data();
    void stalledRequestEnds();
    void stalledUploadEnds();
    void movingTransferIsNotCut();
};

void tst_ZelTransferTimeout::defaultIsNone()
{
    ZelNetworkAccessManager client(nullptr);
    QCOMPARE(client.transferTimeout(), 0);
    client.setTransferTimeout(250);
    QCOMPARE(client.transferTimeout(), 250);
}

void tst_ZelTransferTimeout::stalledRequestEnds_data()
{
    QTest::addColumn<QByteArray>("stall");
    QTest::addColumn<bool>("download");
    for (const QByteArray stall : { "silent", "headers only", "part of the body", "broken chunks" }) {
        QTest::addRow("GET, %s", stall.constData()) << stall << false;
        QTest::addRow("download, %s", stall.constData()) << stall << true;
    }
}

void tst_ZelTransferTimeout::stalledRequestEnds()
{
    QFETCH(QByteArray, stall);
    QFETCH(bool, download);
    const QByteArray bytes = stalledReply(stall);
    TestServer server([bytes](const RecordedRequest&, QTcpSocket* socket) { socket->write(bytes); });
    QTemporaryDir builds;
    QVERIFY(QDir(builds.path()).mkpath(QStringLiteral(".")));
    ZelNetworkAccessManager client(nullptr);
    client.setTransferTimeout(kTimeoutMsec);

    QElapsedTimer elapsed;
    elapsed.start();
    if (download)
        client.downloadBinary(1, server.url().toString(), builds.path());
    else
        client.get(1, server.url().toString());
    auto outcome = watchRequest(client, 1);
    // One second of margin on top of 600 ms gives a limit of 1600 ms; the next check holds the
    // same limit against a clock started before the request.
    QTRY_COMPARE_WITH_TIMEOUT(outcome->finishedCount, 1, kTimeoutMsec + 1000);
    QVERIFY2(elapsed.elapsed() <= kTimeoutMsec + 1000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(outcome->errorCode, int(Error::Network));
    // A download cut short must not leave a partial file in its folder.
    if (download)
        QVERIFY(QDir(builds.path()).isEmpty());
}

// A service that takes the head of an upload and then reads nothing: once
// the socket's buffers are full no byte moves, and the upload ends, whether
// its body is the file device or the mapped file.
void tst_ZelTransferTimeout::stalledUploadEnds()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("zipfile.zip"));
    QFile zip(zipPath);
    QVERIFY(zip.open(QIODevice::WriteOnly) && zip.resize(64 * 1024 * 1024));
    zip.close();
    QList<QPointer<QTcpSocket>> held;
    TestServer server;
    server.setHeadersHandler([&](const RecordedRequest&, QTcpSocket* socket) {
        // The socket itself stops taking bytes from the system.
        socket->setReadBufferSize(64 * 1024);
        held << socket;
        return true;
    });
    ZelNetworkAccessManager client(nullptr);
    client.setTransferTimeout(kTimeoutMsec);

    client.sendZipToRemoteCompiler(3, server.url().toString(), zipPath);
    auto outcome = watchRequest(client, 3);
    QTRY_COMPARE(held.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(outcome->finishedCount, 1, 30000);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    QCOMPARE(outcome->code, 0);
}

// Bytes that keep arriving, more slowly than the time-out in total, keep
// the transfer alive.
void tst_ZelTransferTimeout::movingTransferIsNotCut()
{
    TestServer server;
    QList<QTcpSocket*> sockets;
    server.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\n");
        sockets << socket;
    });
    ZelNetworkAccessManager client(nullptr);
    client.setTransferTimeout(kTimeoutMsec);
    client.get(2, server.url().toString());
    auto outcome = watchRequest(client, 2);
    QTRY_COMPARE(sockets.size(), 1);
    // Eight gaps of 150 ms add up to 1200 ms, twice the time-out, yet each is a quarter of it: a
    // limit on total time would cut this transfer. The eighth byte fills the Content-Length and
    // completes the reply.
    for (int i = 0; i < 8; ++i) {
        QTest::qWait(kTimeoutMsec / 4);
        sockets.first()->write("x");
    }
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->message, QStringLiteral("\"xxxxxxxx\""));
}

QTEST_GUILESS_MAIN(tst_ZelTransferTimeout)
#include "tst_zeltransfertimeout.moc"
