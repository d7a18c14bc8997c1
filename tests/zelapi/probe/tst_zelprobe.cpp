#include "testserver.h"

#include <zelconstants.h>
#include <zelnetworkaccessmanager.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace ZelNameSpace;
using namespace ZelNameSpace::Internal;

namespace {

// A listening socket on 127.0.0.1 with a backlog of zero that nobody
// accepts from. Once its accept queue is full the kernel drops every
// further SYN, so a connection to it is never established.
class FullListener
{
public:
    // The port is left at zero in the address, so the kernel picks one and getsockname reads it
    // back. If any step fails, m_port stays 0, which the test checks before using the listener.
    FullListener()
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(m_fd, 0) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~FullListener()
    {
        m_fillers.clear();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    quint16 port() const { return m_port; }

    // Connects until one connection stays unanswered: the queue is full.
    bool fill()
    {
        // With a backlog of zero only very few connections fit, so eight attempts are ample. Each
        // gets 300 ms, and the first one left waiting shows that the queue is full; false means
        // that all eight connected.
        for (int i = 0; i < 8; ++i) {
            m_fillers.push_back(std::make_unique<QTcpSocket>());
            m_fillers.back()->connectToHost(QHostAddress::LocalHost, m_port);
            if (!m_fillers.back()->waitForConnected(300))
                return true;
        }
        return false;
    }

private:
    int m_fd;
    quint16 m_port = 0;
    // These sockets occupy the queue, so they have to stay open as long as the listener is meant
    // to be full.
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
};

} // namespace

class tst_ZelProbe : public QObject
{
    Q_OBJECT

private slots:
    void defaultTarget();
    void setBuildLocation();
    void trueOnceAccepted();
    void falseWhenUnreachable_data();
    void falseWhenUnreachable();
    void falseAfterWaitWhenHandshakeNeverCompletes();
};

void tst_ZelProbe::defaultTarget()
{
    ZelNetworkAccessManager client(nullptr);
    QCOMPARE(client.buildLocation(), QLatin1String(Constants::BUILD_LOCATION));
    QCOMPARE(client.probePort(), quint16(443));
}

void tst_ZelProbe::setBuildLocation()
{
    ZelNetworkAccessManager client(nullptr);
    client.setBuildLocation(QStringLiteral("build.invalid"), 8443);
    QCOMPARE(client.buildLocation(), QStringLiteral("build.invalid"));
    QCOMPARE(client.probePort(), quint16(8443));
    // Leaving out the port brings back 443; the 8443 set before is not kept.
    client.setBuildLocation(QStringLiteral("other.invalid"));
    QCOMPARE(client.probePort(), quint16(443));
}

void tst_ZelProbe::trueOnceAccepted()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    ZelNetworkAccessManager client(nullptr);
    client.setBuildLocation(QStringLiteral("127.0.0.1"), listener.serverPort());
    QElapsedTimer timer;
    timer.start();
    // The kernel completes the handshake for a listening socket on its own, so the probe can
    // succeed before the test accepts the connection below.
    QVERIFY(client.isConnectedToInternet());
    QVERIFY2(timer.elapsed() < 1000, "an established connection should end the wait at once");

    QVERIFY(listener.waitForNewConnection(5000));
    QTcpSocket* peer = listener.nextPendingConnection();
    // The probe dropped its connection; whatever it sent has arrived by now.
    if (peer->state() == QAbstractSocket::ConnectedState)
        QVERIFY(peer->waitForDisconnected(5000));
    // The probe only connects: no TLS greeting and no HTTP request may reach the service.
    QCOMPARE(peer->readAll(), QByteArray());
    // The probe's socket must not stay behind as a child of the client, where each further probe
    // would add another.
    QVERIFY(!client.findChild<QTcpSocket*>());
}

void tst_ZelProbe::falseWhenUnreachable_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<quint16>("port");

    QTest::addRow("closed loopback port")
        << QStringLiteral("127.0.0.1") << quint16(TestServer::refusingUrl().port());
    QTest::addRow("unresolvable name") << QStringLiteral("build.invalid") << quint16(443);
}

void tst_ZelProbe::falseWhenUnreachable()
{
    QFETCH(QString, host);
    QFETCH(quint16, port);
    ZelNetworkAccessManager client(nullptr);
    client.setBuildLocation(host, port);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client.isConnectedToInternet());
    QVERIFY2(timer.elapsed() < 1000, "a refusal or a failed lookup should end the wait at once");
    QVERIFY(!client.findChild<QTcpSocket*>());
}

void tst_ZelProbe::falseAfterWaitWhenHandshakeNeverCompletes()
{
    FullListener listener;
    QVERIFY(listener.port() != 0);
    QVERIFY2(listener.fill(), "the listener's queue should fill up");
    ZelNetworkAccessManager client(nullptr);
    client.setBuildLocation(QStringLiteral("127.0.0.1"), listener.port());
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client.isConnectedToInternet());
    const qint64 waited = timer.elapsed();
    // The wait is about one second. The lower bound of 950 ms allows for timer rounding, and the
    // upper one leaves room for a busy machine.
    QVERIFY2(waited >= 950 && waited < 3000, qPrintable(QString::number(waited)));
}

QTEST_GUILESS_MAIN(tst_ZelProbe)
#include "tst_zelprobe.moc"
