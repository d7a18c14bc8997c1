/*
 * Runs the network client against a local TLS server whose generated certificate the process does
 * not trust by default, and checks which clients get through under which configuration. One
 * certificate serves the whole run. A test hands it to its own server and then grants trust either
 * process-wide or on one client's own configuration. The process default is state shared between
 * the tests, so it is saved once at the start and put back after each test. The last three tests
 * need no TLS: a configuration change during a request, a 401 answer, and the capture of log
 * messages.
 */
#include "messagecapture.h"
#include "requestkinds.h"
#include "responsewatch.h"
#include "testserver.h"
#include "tlscertificate.h"

#include <zelnetworkaccessmanager.h>
#include <zelresponse.h>

#include <QLoggingCategory>
#include <QPointer>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace ZelNameSpace::Internal;

namespace {

// The library's category by name, as a host would switch it.
Q_LOGGING_CATEGORY(lcLibraryByName, "zelapi")

} // namespace

class tst_ZelTlsAuth : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void untrustedCertificateFails();
    void trustedCertificateSucceeds();
    void sslConfigurationDefaultsToProcess();
    void ownAuthorityForOneClient_data();
    void ownAuthorityForOneClient();
    void ownAuthorityReachesNoOtherConnection();
    void changedConfigurationVerifiesAfresh();
    void configurationSetWhileInFlight();
    void serverAuthenticationGetsNoCredentials();
    void messageCaptureOutranksLoggingRulesVariable();

private:
    // Lives as long as the test object, so whatever generate() writes there outlasts the
    // individual tests.
    QTemporaryDir m_dir;
    TlsCertificate m_tls;
    // The process default as it stood before a test trusted the certificate. Besides restoring it,
    // the tests use its authorities as the baseline for what trustByDefault() adds.
    QSslConfiguration m_savedTls;
};

// Qt Test runs this once, before the first test. If a check fails here, the tests are not run, so
// they can rely on m_tls holding a certificate.
void tst_ZelTlsAuth::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_tls = TlsCertificate::generate(m_dir.path());
    QVERIFY2(!m_tls.isNull(), "openssl should make a certificate");
    // Has to be taken before the first trustByDefault(), or the restored default would contain the
    // test certificate and the refusal tests would see a trusted server.
    m_savedTls = QSslConfiguration::defaultConfiguration();
}

// The default TLS configuration is process-wide.
void tst_ZelTlsAuth::cleanup()
{
    // Runs after each test function and each data row, also after a failed one. Without it the
    // trust set by trustedCertificateSucceeds() would reach ownAuthorityForOneClient(), where the
    // second client must be refused.
    QSslConfiguration::setDefaultConfiguration(m_savedTls);
}

void tst_ZelTlsAuth::untrustedCertificateFails()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200, "secret body")));
    server.setTls(m_tls.certificate, m_tls.key);
    ZelNetworkAccessManager client(nullptr);
    const auto outcome
        = getAndWait(client, 1, server.url(QStringLiteral("/properties")).toString());
    QCOMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    // The handshake fails before any HTTP is exchanged, so there is no status and the code stays
    // 0. The message is the literal of an empty text, two quote characters, and holds nothing of
    // the server's body.
    QCOMPARE(outcome->code, 0);
    QCOMPARE(outcome->message, QStringLiteral("\"\""));
    // One connection shows that the client did reach the server. Without this check the empty
    // request list below could also mean that it never connected.
    QCOMPARE(server.connectionCount(), 1);
    QVERIFY2(server.requests().isEmpty(), "no request should cross an unverified connection");
}

void tst_ZelTlsAuth::trustedCertificateSucceeds()
{
    // Changes the process default, which a client without a configuration of its own uses. The
    // rest matches the failing test, so the trust alone makes the difference.
    m_tls.trustByDefault();

    TestServer server(TestServer::replyWith(TestServer::reply(200, "secret body")));
    server.setTls(m_tls.certificate, m_tls.key);
    ZelNetworkAccessManager client(nullptr);
    const auto outcome
        = getAndWait(client, 1, server.url(QStringLiteral("/properties")).toString());
    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->code, 200);
    QCOMPARE(outcome->message, QStringLiteral("\"secret body\""));
}

void tst_ZelTlsAuth::sslConfigurationDefaultsToProcess()
{
    ZelNetworkAccessManager client(nullptr);
    QCOMPARE(client.sslConfiguration(), QSslConfiguration::defaultConfiguration());
    // The client exists already when the default changes. A copy taken at construction would now
    // differ from the default, so the second comparison proves that the default is looked up on
    // demand.
    m_tls.trustByDefault();
    QCOMPARE(client.sslConfiguration(), QSslConfiguration::defaultConfiguration());

    QSslConfiguration own = QSslConfiguration::defaultConfiguration();
    own.setProtocol(QSsl::TlsV1_2OrLater);
    // Replaces the authorities instead of adding to them, so that own differs clearly from the
    // process default.
    own.setCaCertificates({ m_tls.certificate });
    client.setSslConfiguration(own);
    QCOMPARE(client.sslConfiguration(), own);
    // The process default must hold the saved authorities plus the one trustByDefault() appended,
    // with nothing taken over from the client's own configuration.
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(),
        m_savedTls.caCertificates() << m_tls.certificate);
}

void tst_ZelTlsAuth::ownAuthorityForOneClient_data()
{
    QTest::addColumn<int>("kind");
    // The rows come from the list of kinds, so a kind added there is tested without a change here.
    // It travels as an int and is cast back in the test.
    for (RequestKind kind : allRequestKinds())
        QTest::addRow("%s", requestKindName(kind)) << int(kind);
}

// The server's certificate is its own private authority. The client that
// trusts it reaches the server with every kind of request; a second client
// of the same process, left with the process default, is refused before a
// request crosses; the process default is unchanged.
void tst_ZelTlsAuth::ownAuthorityForOneClient()
{
    QFETCH(int, kind);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    TestServer server(TestServer::replyWith(TestServer::reply(200, "trusted")));
    server.setTls(m_tls.certificate, m_tls.key);
    const QString url = server.url(QStringLiteral("/private")).toString();
    // Taken before a client gets its own configuration, to be compared with the default at the
    // end.
    const QList<QSslCertificate> processAuthorities
        = QSslConfiguration::defaultConfiguration().caCertificates();

    ZelNetworkAccessManager trusting(nullptr);
    QSslConfiguration own = trusting.sslConfiguration();
    own.setCaCertificates(own.caCertificates() << m_tls.certificate);
    trusting.setSslConfiguration(own);
    // Created after the first client was given its authority, so a setting that leaked into the
    // process default would show up here as an accepted connection.
    ZelNetworkAccessManager other(nullptr);

    // The refused client goes first, while the server's list is still empty. That lets the test
    // check that nothing crossed, and later assign the single recorded request to the trusting
    // client.
    QVERIFY(startRequest(other, RequestKind(kind), 1, url, work.path()));
    auto refused = watchRequest(other, 1);
    QTRY_COMPARE(refused->finishedCount, 1);
    QCOMPARE(refused->errorCode, int(Error::Network));
    QCOMPARE(refused->code, 0);
    QVERIFY2(server.requests().isEmpty(), "no request should cross an unverified connection");

    QVERIFY(startRequest(trusting, RequestKind(kind), 2, url, work.path()));
    auto reached = watchRequest(trusting, 2);
    QTRY_COMPARE(reached->finishedCount, 1);
    QCOMPARE(reached->code, 200);
    QCOMPARE(reached->errorCode, int(Error::No));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().at(0).target, QByteArray("/private"));

    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), processAuthorities);
    // Confirms the premise: had the process trusted the certificate already, the trusting client's
    // success would say nothing about its own configuration.
    QVERIFY(!processAuthorities.contains(m_tls.certificate));
}

// A second connection of the process (a socket of the host's own) still
// verifies against the process default.
void tst_ZelTlsAuth::ownAuthorityReachesNoOtherConnection()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200, "trusted")));
    server.setTls(m_tls.certificate, m_tls.key);
    ZelNetworkAccessManager client(nullptr);
    QSslConfiguration own = client.sslConfiguration();
    own.setCaCertificates(own.caCertificates() << m_tls.certificate);
    client.setSslConfiguration(own);
    // The client completes a verified exchange first, so the socket below is tried after the
    // private authority has really been used.
    const auto outcome = getAndWait(client, 1, server.url().toString());
    QCOMPARE(outcome->code, 200);

    QSslSocket hostSocket;
    QSignalSpy encrypted(&hostSocket, &QSslSocket::encrypted);
    // The signal shares its name with other members of QSslSocket in some Qt versions, so the
    // overload is named. Nothing here ignores the errors, and the handshake therefore ends without
    // encrypted().
    QSignalSpy failed(&hostSocket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors));
    hostSocket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(encrypted.size(), 0);
}

// The network layer would reuse a connection kept open since it was
// verified under the earlier configuration.
void tst_ZelTlsAuth::changedConfigurationVerifiesAfresh()
{
    // Answers without closing. The Content-Length tells the client where the body ends, so the
    // connection can stay open for reuse, which is the situation this test needs; sendAndClose()
    // would leave nothing to reuse.
    TestServer server([](const RecordedRequest&, QTcpSocket* socket) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    server.setTls(m_tls.certificate, m_tls.key);
    ZelNetworkAccessManager client(nullptr);
    const QSslConfiguration processDefault = client.sslConfiguration();
    QSslConfiguration own = processDefault;
    own.setCaCertificates(own.caCertificates() << m_tls.certificate);
    client.setSslConfiguration(own);
    const auto trusted = getAndWait(client, 1, server.url().toString());
    QCOMPARE(trusted->code, 200);

    // Takes the authority away again. The next request must go through a new handshake and fail
    // there, although the earlier connection was accepted.
    client.setSslConfiguration(processDefault);
    const auto refused = getAndWait(client, 2, server.url().toString());
    QCOMPARE(refused->errorCode, int(Error::Network));
    QCOMPARE(refused->code, 0);
    // Still one: the second request was not sent over the connection verified under the old
    // configuration.
    QCOMPARE(server.requests().size(), 1);
}

void tst_ZelTlsAuth::configurationSetWhileInFlight()
{
    // Becomes null if the socket is destroyed, so the check below can tell a dropped connection
    // without touching a dead object.
    QPointer<QTcpSocket> held;
    TestServer server([&](const RecordedRequest&, QTcpSocket* socket) { held = socket; });
    ZelNetworkAccessManager client(nullptr);
    client.get(1, server.url().toString());
    auto outcome = watchRequest(client, 1);
    QTRY_VERIFY(held);
    client.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    // Lets a disconnect that setting the configuration might have caused arrive before the
    // socket's state is checked.
    QCoreApplication::processEvents();
    QVERIFY2(held && held->state() == QAbstractSocket::ConnectedState,
        "the request in flight keeps its connection");
    sendAndClose(held, TestServer::reply(200, "went on"));
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->code, 200);
}

void tst_ZelTlsAuth::serverAuthenticationGetsNoCredentials()
{
    TestServer server(TestServer::replyWith(TestServer::reply(
        401, "who are you?", "text/plain", { { "WWW-Authenticate", "Basic realm=\"zel\"" } })));
    // Has to exist before the request starts, because the text checked below is logged while the
    // request runs.
    MessageCapture capture;
    ZelNetworkAccessManager client(nullptr);
    const auto outcome
        = getAndWait(client, 1, server.url(QStringLiteral("/properties")).toString());
    QVERIFY2(capture.contains(QStringLiteral("auth required!!!!")), qPrintable(capture.joined()));
    // A 401 is an answer that arrived, not a network failure, so the error code stays No and the
    // body is delivered like any other.
    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->code, 401);
    QCOMPARE(outcome->message, QStringLiteral("\"who are you?\""));
    // A retry with credentials would appear as a second request.
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!server.requests().at(0).hasHeader("Authorization"));
}

// CTest runs every test with QT_LOGGING_RULES switching the library's trace
// off; that variable outranks setFilterRules(), and the capture once saw
// nothing under CTest.
void tst_ZelTlsAuth::messageCaptureOutranksLoggingRulesVariable()
{
    {
        // The inner block ends the capture before the category is checked again, so the check
        // below sees the logging rules that apply without it.
        MessageCapture capture;
        qCDebug(lcLibraryByName) << "traced";
        QCOMPARE(capture.messages(), QStringList { QStringLiteral("traced") });
    }
    // With QT_LOGGING_RULES set to "zelapi.debug=false" the category must be off again after the
    // capture; with the variable unset it must be on.
    QCOMPARE(lcLibraryByName().isDebugEnabled(),
        !qEnvironmentVariable("QT_LOGGING_RULES").contains(QLatin1String("zelapi.debug=false")));
}

// Supplies a QCoreApplication, whose event loop the sockets and the waiting macros need, without
// requiring a display.
QTEST_GUILESS_MAIN(tst_ZelTlsAuth)
#include "tst_zeltlsauth.moc"
