#include "messagecapture.h"
#include "responsewatch.h"
#include "testserver.h"
#include "tlscertificate.h"

#include <zelnetworkaccessmanager.h>
#include <zelresponse.h>

#include <QLoggingCategory>
#include <QSslConfiguration>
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
    void serverAuthenticationGetsNoCredentials();
    void messageCaptureOutranksLoggingRulesVariable();

private:
    QTemporaryDir m_dir;
    TlsCertificate m_tls;
    QSslConfiguration m_savedTls;
};

void tst_ZelTlsAuth::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_tls = TlsCertificate::generate(m_dir.path());
    QVERIFY2(!m_tls.isNull(), "openssl should make a certificate");
    m_savedTls = QSslConfiguration::defaultConfiguration();
}

// The default TLS configuration is process-wide.
void tst_ZelTlsAuth::cleanup()
{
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
    QCOMPARE(outcome->code, 0);
    QCOMPARE(outcome->message, QStringLiteral("\"\""));
    QCOMPARE(server.connectionCount(), 1);
    QVERIFY2(server.requests().isEmpty(), "no request should cross an unverified connection");
}

void tst_ZelTlsAuth::trustedCertificateSucceeds()
{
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

void tst_ZelTlsAuth::serverAuthenticationGetsNoCredentials()
{
    TestServer server(TestServer::replyWith(TestServer::reply(
        401, "who are you?", "text/plain", { { "WWW-Authenticate", "Basic realm=\"zel\"" } })));
    MessageCapture capture;
    ZelNetworkAccessManager client(nullptr);
    const auto outcome
        = getAndWait(client, 1, server.url(QStringLiteral("/properties")).toString());
    QVERIFY2(capture.contains(QStringLiteral("auth required!!!!")), qPrintable(capture.joined()));
    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->code, 401);
    QCOMPARE(outcome->message, QStringLiteral("\"who are you?\""));
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!server.requests().at(0).hasHeader("Authorization"));
}

// CTest runs every test with QT_LOGGING_RULES switching the library's trace
// off; that variable outranks setFilterRules(), and the capture once saw
// nothing under CTest.
void tst_ZelTlsAuth::messageCaptureOutranksLoggingRulesVariable()
{
    {
        MessageCapture capture;
        qCDebug(lcLibraryByName) << "traced";
        QCOMPARE(capture.messages(), QStringList { QStringLiteral("traced") });
    }
    QCOMPARE(lcLibraryByName().isDebugEnabled(),
        !qEnvironmentVariable("QT_LOGGING_RULES").contains(QLatin1String("zelapi.debug=false")));
}

QTEST_GUILESS_MAIN(tst_ZelTlsAuth)
#include "tst_zeltlsauth.moc"
