#include "messagecapture.h"
#include "responsewatch.h"
#include "testserver.h"
#include "tinyproxy.h"

#include <zelnetworkaccessmanager.h>
#include <zelresponse.h>

#include <QNetworkProxy>
#include <QTest>

using namespace ZelNameSpace::Internal;

// Lets the enum serve as a column type in the system proxy table, for both addColumn and QFETCH.
Q_DECLARE_METATYPE(QNetworkProxy::ProxyType)

namespace {

// The variables Qt's proxy lookup reads on Linux.
const char* const kProxyVariables[]
    = { "http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy" };

// A name only the proxy can reach: Qt resolves nothing under ".invalid" and
// would bypass a proxy for a loopback address.
QString throughProxyUrl(const TestServer& origin, const QString& path)
{
    // The origin's real port is kept in the URL although the name is made up, so that only the
    // name decides whether a request can go direct.
    return QStringLiteral("http://origin.invalid:") + QString::number(origin.serverPort()) + path;
}

// Has no user or password, so it equals the application proxy that setProxy stores for the same
// host and port with empty credentials. The tests use that to compare whole proxy values.
QNetworkProxy httpProxyAt(quint16 port)
{
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port);
}

} // namespace

class tst_ZelProxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void proxyValue_data();
    void proxyValue();
    void noProxyValue();
    void requestPassesThroughProxy();
    void proxyCredentials_data();
    void proxyCredentials();
    void noProxyGoesDirectAgain();
    void systemProxyForPortal_data();
    void systemProxyForPortal();
    void systemProxyCarriesRequests();
    void defaultPortalUrl();
    void clientProxyForOneClientOnly();
    void clientProxyOutranksApplicationProxy();
    void probeFollowsClientProxy();
    void loopbackAndEachProxyCall_data();
    void loopbackAndEachProxyCall();

private:
    // Written once in initTestCase and only read afterwards. Both hold the state from before the
    // first test.
    QNetworkProxy m_savedProxy;
    QList<QPair<const char*, QByteArray>> m_savedVariables;
};

void tst_ZelProxy::initTestCase()
{
    m_savedProxy = QNetworkProxy::applicationProxy();
    // Only variables that are set are saved. One that was unset is then left unset by cleanup, and
    // not turned into an empty one.
    for (const char* name : kProxyVariables) {
        if (qEnvironmentVariableIsSet(name))
            m_savedVariables.append({ name, qgetenv(name) });
    }
}

// Runs before every test and every data row, so proxy settings of the machine that runs the tests
// cannot change a result.
void tst_ZelProxy::init()
{
    for (const char* name : kProxyVariables)
        qunsetenv(name);
}

// The application proxy and the variables are process-wide: every test
// leaves them as it found them.
void tst_ZelProxy::cleanup()
{
    QNetworkProxy::setApplicationProxy(m_savedProxy);
    // All are removed first, then the saved ones come back. Restoring alone would leave behind a
    // variable that a test added, such as no_proxy, if it was not set at the start.
    for (const char* name : kProxyVariables)
        qunsetenv(name);
    for (const auto& variable : qAsConst(m_savedVariables))
        qputenv(variable.first, variable.second);
}

void tst_ZelProxy::proxyValue_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("hostName");

    QTest::addRow("bare host") << "proxy.invalid"
                               << ""
                               << ""
                               << "proxy.invalid";
    QTest::addRow("http scheme removed") << "http://proxy.invalid"
                                         << ""
                                         << ""
                                         << "proxy.invalid";
    QTest::addRow("every http:// removed") << "http://proxy.invalid/http://x"
                                           << ""
                                           << ""
                                           << "proxy.invalid/x";
    QTest::addRow("https scheme kept") << "https://proxy.invalid"
                                       << ""
                                       << ""
                                       << "https://proxy.invalid";
    QTest::addRow("upper-case scheme kept") << "HTTP://proxy.invalid"
                                            << ""
                                            << ""
                                            << "HTTP://proxy.invalid";
    QTest::addRow("http:// not leading kept") << "proxy.invalid/http://x"
                                              << ""
                                              << ""
                                              << "proxy.invalid/http://x";
    QTest::addRow("user and password") << "proxy.invalid"
                                       << "zel"
                                       << "s3cret"
                                       << "proxy.invalid";
    QTest::addRow("password alone") << "proxy.invalid"
                                    << ""
                                    << "s3cret"
                                    << "proxy.invalid";
    QTest::addRow("user alone") << "proxy.invalid"
                                << "zel"
                                << ""
                                << "proxy.invalid";
}

void tst_ZelProxy::proxyValue()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, hostName);
    ZelNetworkAccessManager client(nullptr);
    client.setProxy(host, 3128, user, password);
    // setProxy has no value of its own to read back: its effect is the application proxy, shared
    // by the whole process. No connection is made, so the host need not exist.
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(proxy.hostName(), hostName);
    QCOMPARE(proxy.port(), quint16(3128));
    QCOMPARE(proxy.user(), user);
    QCOMPARE(proxy.password(), password);
}

void tst_ZelProxy::noProxyValue()
{
    ZelNetworkAccessManager client(nullptr);
    // Fills every field first, so that the empty ones below are the work of setNoProxy and not
    // just defaults.
    client.setProxy(
        QStringLiteral("proxy.invalid"), 3128, QStringLiteral("zel"), QStringLiteral("s3cret"));
    client.setNoProxy();
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.type(), QNetworkProxy::NoProxy);
    QCOMPARE(proxy.hostName(), QString());
    QCOMPARE(proxy.port(), quint16(0));
    QCOMPARE(proxy.user(), QString());
    QCOMPARE(proxy.password(), QString());
}

void tst_ZelProxy::requestPassesThroughProxy()
{
    TestServer origin(TestServer::replyWith(TestServer::reply(200, "through the proxy")));
    // The empty second and third options make a proxy that asks for no credentials; the first
    // names the origin's port.
    TinyProxy proxy({ origin.serverPort(), {}, {} });
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    ZelNetworkAccessManager client(nullptr);
    client.setProxy(QStringLiteral("http://127.0.0.1"), proxy.port(), {}, {});

    const QString url = throughProxyUrl(origin, QStringLiteral("/properties"));
    const auto outcome = getAndWait(client, 1, url);
    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->code, 200);
    // The host gets the body as a quoted script literal, so the quotes are part of the expected
    // text.
    QCOMPARE(outcome->message, QStringLiteral("\"through the proxy\""));
    QCOMPARE(origin.requests().size(), 1);
    const RecordedRequest seen = origin.requests().at(0);
    // The proxy adds Via on the way, so its presence at the origin proves the route.
    QVERIFY2(seen.header("Via").contains("tinyproxy"), seen.header("Via").constData());
    // The origin sees the full URL in the request line, not just the path, because the request was
    // written for a proxy and is passed on in that form.
    QCOMPARE(seen.target, url.toLatin1());
    QVERIFY2(proxy.log().contains(QStringLiteral("GET ") + url), qPrintable(proxy.log()));
}

// The rows separate two kinds of refusal. A 407 ends as a network error, while a 401 is an
// ordinary status with Error::No; in both, the code still reaches the host.
void tst_ZelProxy::proxyCredentials_data()
{
    QTest::addColumn<bool>("proxyAsksCredentials");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("errorCode");

    QTest::addRow("right credentials") << true << "zel"
                                       << "s3cret" << 200 << int(Error::No);
    // Without usable credentials Qt gets the proxy's 407 and gives up.
    QTest::addRow("no credentials") << true << ""
                                    << "" << 407 << int(Error::Network);
    QTest::addRow("password alone") << true << ""
                                    << "s3cret" << 407 << int(Error::Network);
    // tinyproxy refuses credentials it does not know with a plain 401 page of
    // its own, which reaches the request like any server's status.
    QTest::addRow("wrong password") << true << "zel"
                                    << "wrong" << 401 << int(Error::No);
    QTest::addRow("wrong user") << true << "other"
                                << "s3cret" << 401 << int(Error::No);
    // Credentials set for a proxy that does not ask for them must do no harm.
    QTest::addRow("open proxy, credentials unused") << false << "zel"
                                                    << "s3cret" << 200 << int(Error::No);
}

void tst_ZelProxy::proxyCredentials()
{
    QFETCH(bool, proxyAsksCredentials);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, code);
    QFETCH(int, errorCode);
    TestServer origin(TestServer::replyWith(TestServer::reply(200, "origin")));
    TinyProxy::Options options { origin.serverPort(), {}, {} };
    if (proxyAsksCredentials)
        options = { origin.serverPort(), QStringLiteral("zel"), QStringLiteral("s3cret") };
    TinyProxy proxy(options);
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    // Installed before the client and setProxy, so a password traced while the proxy is being set
    // would be caught as well.
    MessageCapture capture;
    ZelNetworkAccessManager client(nullptr);
    client.setProxy(QStringLiteral("127.0.0.1"), proxy.port(), user, password);

    const auto outcome = getAndWait(client, 1, throughProxyUrl(origin, QStringLiteral("/x")));
    QCOMPARE(outcome->finishedCount, 1);
    // Every text contains the empty string, so the check would fail for the row without a
    // password.
    if (!password.isEmpty())
        QVERIFY2(!capture.contains(password), "the trace should never show the proxy password");
    QCOMPARE(outcome->code, code);
    QCOMPARE(outcome->errorCode, errorCode);
    // The origin only ever answers 200 here, so the other codes come from the proxy, and the
    // origin must have recorded nothing.
    const bool reachesOrigin = code == 200;
    QCOMPARE(origin.requests().size(), reachesOrigin ? 1 : 0);
    if (reachesOrigin)
        QCOMPARE(outcome->message, QStringLiteral("\"origin\""));
}

// One client makes three requests: through the proxy, direct to a name that does not resolve, and
// direct to loopback. The second proves that the proxy is no longer used, the third that direct
// traffic works.
void tst_ZelProxy::noProxyGoesDirectAgain()
{
    TestServer origin(TestServer::replyWith(TestServer::reply(200, "origin")));
    TinyProxy proxy({ origin.serverPort(), {}, {} });
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    ZelNetworkAccessManager client(nullptr);
    client.setProxy(QStringLiteral("127.0.0.1"), proxy.port(), {}, {});
    const auto proxied = getAndWait(client, 1, throughProxyUrl(origin, QStringLiteral("/proxied")));
    QCOMPARE(proxied->code, 200);

    client.setNoProxy();
    // Direct, the name resolves nowhere: the request fails without the
    // proxy or the origin hearing of it.
    const auto direct = getAndWait(client, 2, throughProxyUrl(origin, QStringLiteral("/direct")));
    QCOMPARE(direct->errorCode, int(Error::Network));
    QCOMPARE(direct->code, 0);
    // Still the single request from before the switch; the direct one must not have arrived.
    QCOMPARE(origin.requests().size(), 1);
    QVERIFY2(!proxy.log().contains(QLatin1String("/direct")), qPrintable(proxy.log()));

    const auto loopback = getAndWait(client, 3, origin.url(QStringLiteral("/loopback")).toString());
    QCOMPARE(loopback->code, 200);
    // Index 1 is the loopback request, as the failed one was never recorded. Without Via it did
    // not pass the proxy.
    QVERIFY(!origin.requests().at(1).hasHeader("Via"));
}

// An empty variable column means that the variable stays unset. The type, host name and port
// columns give the application proxy expected after the lookup.
void tst_ZelProxy::systemProxyForPortal_data()
{
    QTest::addColumn<QString>("portalUrl");
    QTest::addColumn<QByteArray>("httpProxy");
    QTest::addColumn<QByteArray>("httpsProxy");
    QTest::addColumn<QByteArray>("noProxy");
    QTest::addColumn<QNetworkProxy::ProxyType>("type");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<int>("port");

    const QString portal = QStringLiteral("http://portal.invalid");
    QTest::addRow("http_proxy") << portal << QByteArray("http://127.0.0.1:3128") << QByteArray()
                                << QByteArray() << QNetworkProxy::HttpProxy << "127.0.0.1" << 3128;
    // Both variables are set, with different addresses and ports, so taking the wrong one for the
    // scheme would show in the host name and in the port.
    QTest::addRow("https portal takes https_proxy")
        << "https://portal.invalid" << QByteArray("http://127.0.0.1:3128")
        << QByteArray("http://127.0.0.2:3129") << QByteArray() << QNetworkProxy::HttpProxy
        << "127.0.0.2" << 3129;
    // The exception list wins over http_proxy, but only for the host it names; the next row keeps
    // the proxy because another host is listed.
    QTest::addRow("no_proxy names the portal")
        << portal << QByteArray("http://127.0.0.1:3128") << QByteArray()
        << QByteArray("portal.invalid") << QNetworkProxy::NoProxy << "" << 0;
    QTest::addRow("no_proxy names another host")
        << portal << QByteArray("http://127.0.0.1:3128") << QByteArray()
        << QByteArray("other.invalid") << QNetworkProxy::HttpProxy << "127.0.0.1" << 3128;
    QTest::addRow("nothing configured") << portal << QByteArray() << QByteArray() << QByteArray()
                                        << QNetworkProxy::NoProxy << "" << 0;
}

void tst_ZelProxy::systemProxyForPortal()
{
    QFETCH(QString, portalUrl);
    QFETCH(QByteArray, httpProxy);
    QFETCH(QByteArray, httpsProxy);
    QFETCH(QByteArray, noProxy);
    QFETCH(QNetworkProxy::ProxyType, type);
    QFETCH(QString, hostName);
    QFETCH(int, port);
    const QList<QPair<const char*, QByteArray>> variables
        = { { "http_proxy", httpProxy }, { "https_proxy", httpsProxy }, { "no_proxy", noProxy } };
    for (const auto& variable : variables) {
        // Empty values are skipped, since init has already removed the variables and a variable
        // set to nothing is not the same as an unset one.
        if (!variable.second.isEmpty())
            qputenv(variable.first, variable.second);
    }
    ZelNetworkAccessManager client(nullptr);
    // The portal's address has to be in place before setSystemProxy, because the lookup asks which
    // proxy applies to that address.
    client.setPortalUrl(portalUrl);
    QCOMPARE(client.portalUrl(), portalUrl);
    // Start from another value, so that the outcome is the lookup's.
    client.setProxy(QStringLiteral("stale.invalid"), 1, {}, {});
    client.setSystemProxy();
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.type(), type);
    QCOMPARE(proxy.hostName(), hostName);
    QCOMPARE(int(proxy.port()), port);
}

void tst_ZelProxy::systemProxyCarriesRequests()
{
    TestServer origin(TestServer::replyWith(TestServer::reply(200, "origin")));
    TinyProxy proxy({ origin.serverPort(), {}, {} });
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    // The proxy's port is only known once it runs, so the variable is set after start and before
    // the lookup.
    qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.port()));
    ZelNetworkAccessManager client(nullptr);
    client.setPortalUrl(QStringLiteral("http://portal.invalid"));
    client.setSystemProxy();
    // The lookup is not repeated: a later change of the system settings
    // waits for the next call.
    qunsetenv("http_proxy");

    // The request goes to another host than the portal. The proxy found for the portal is applied
    // to all of the client's requests, not just to those for the portal.
    const auto outcome = getAndWait(client, 1, throughProxyUrl(origin, QStringLiteral("/x")));
    QCOMPARE(outcome->code, 200);
    QCOMPARE(origin.requests().size(), 1);
    QVERIFY(origin.requests().at(0).header("Via").contains("tinyproxy"));
}

void tst_ZelProxy::defaultPortalUrl()
{
    ZelNetworkAccessManager client(nullptr);
    QCOMPARE(client.portalUrl(), QStringLiteral(ZELAPI_DEFAULT_PORTAL_URL));
    qputenv("http_proxy", "http://127.0.0.1:3128");
    // Exempts just the default portal's host. NoProxy can then only result if the lookup used that
    // host, since the http_proxy value would apply to any other.
    qputenv("no_proxy", QUrl(client.portalUrl()).host().toLatin1());
    // A leftover value that differs from the expected one, so a lookup that changed nothing would
    // fail the test.
    client.setProxy(QStringLiteral("stale.invalid"), 1, {}, {});
    client.setSystemProxy();
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
}

// The other client, the application proxy and every other network user of
// the process are left as they were.
void tst_ZelProxy::clientProxyForOneClientOnly()
{
    TestServer origin(TestServer::replyWith(TestServer::reply(200, "through the proxy")));
    TinyProxy proxy({ origin.serverPort(), {}, {} });
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    const QNetworkProxy processProxy = QNetworkProxy::applicationProxy();

    ZelNetworkAccessManager proxied(nullptr);
    ZelNetworkAccessManager direct(nullptr);
    // DefaultProxy is the state of a client without a proxy of its own: it follows the application
    // proxy.
    QCOMPARE(proxied.clientProxy().type(), QNetworkProxy::DefaultProxy);
    proxied.setClientProxy(httpProxyAt(proxy.port()));
    QCOMPARE(proxied.clientProxy(), httpProxyAt(proxy.port()));
    QCOMPARE(direct.clientProxy().type(), QNetworkProxy::DefaultProxy);
    // Checked before any request, to show that setting one client's proxy does not write the
    // process-wide value.
    QCOMPARE(QNetworkProxy::applicationProxy(), processProxy);

    const auto through
        = getAndWait(proxied, 1, throughProxyUrl(origin, QStringLiteral("/proxied")));
    QCOMPARE(through->errorCode, int(Error::No));
    QCOMPARE(through->code, 200);
    QCOMPARE(through->message, QStringLiteral("\"through the proxy\""));
    QCOMPARE(origin.requests().size(), 1);
    QVERIFY(origin.requests().at(0).header("Via").contains("tinyproxy"));

    // Direct, the name resolves nowhere: neither the proxy nor the origin
    // hears of the request.
    const auto around = getAndWait(direct, 2, throughProxyUrl(origin, QStringLiteral("/direct")));
    // The name resolves only by way of the proxy, so this failure shows that the second client did
    // not pick up the first one's setting.
    QCOMPARE(around->errorCode, int(Error::Network));
    QCOMPARE(around->code, 0);
    QCOMPARE(origin.requests().size(), 1);
    QVERIFY2(!proxy.log().contains(QLatin1String("/direct")), qPrintable(proxy.log()));
}

void tst_ZelProxy::clientProxyOutranksApplicationProxy()
{
    TestServer origin(TestServer::replyWith(TestServer::reply(200, "origin")));
    TinyProxy proxy({ origin.serverPort(), {}, {} });
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    ZelNetworkAccessManager client(nullptr);
    client.setProxy(QStringLiteral("127.0.0.1"), proxy.port(), {}, {});

    client.setClientProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    const auto direct = getAndWait(client, 1, throughProxyUrl(origin, QStringLiteral("/direct")));
    QCOMPARE(direct->errorCode, int(Error::Network));
    QCOMPARE(origin.requests().size(), 0);

    client.setClientProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    const auto proxied = getAndWait(client, 2, throughProxyUrl(origin, QStringLiteral("/proxied")));
    QCOMPARE(proxied->code, 200);
    QCOMPARE(origin.requests().size(), 1);
    QCOMPARE(QNetworkProxy::applicationProxy(), httpProxyAt(proxy.port()));
}

// The probe asks whether this client can reach the service, so it takes the
// client's route: a tunnel through the client's proxy.
void tst_ZelProxy::probeFollowsClientProxy()
{
    TestServer service;
    TinyProxy proxy({ 0, {}, {} });
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    const QString tunnel
        = QStringLiteral("CONNECT 127.0.0.1:") + QString::number(service.serverPort());

    ZelNetworkAccessManager direct(nullptr);
    direct.setBuildLocation(QStringLiteral("127.0.0.1"), service.serverPort());
    QVERIFY(direct.isConnectedToInternet());
    QVERIFY2(!proxy.log().contains(tunnel), qPrintable(proxy.log()));

    ZelNetworkAccessManager proxied(nullptr);
    proxied.setBuildLocation(QStringLiteral("127.0.0.1"), service.serverPort());
    proxied.setClientProxy(httpProxyAt(proxy.port()));
    QVERIFY(proxied.isConnectedToInternet());
    QTRY_VERIFY2(proxy.log().contains(tunnel), qPrintable(proxy.log()));

    proxied.setBuildLocation(
        QStringLiteral("127.0.0.1"), quint16(TestServer::refusingUrl().port()));
    QVERIFY2(!proxied.isConnectedToInternet(), "a tunnel the proxy cannot open is no connection");
}

void tst_ZelProxy::loopbackAndEachProxyCall_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("throughProxy");
    for (const QString& host : { QStringLiteral("127.0.0.1"), QStringLiteral("localhost") }) {
        QTest::addRow("setProxy, %s", qPrintable(host))
            << QStringLiteral("setProxy") << host << false;
        QTest::addRow("setSystemProxy, %s", qPrintable(host))
            << QStringLiteral("setSystemProxy") << host << false;
        QTest::addRow("setClientProxy, %s", qPrintable(host))
            << QStringLiteral("setClientProxy") << host << true;
    }
}

// The application proxy (setProxy, setSystemProxy) is skipped for loopback
// addresses and localhost; a client's own proxy carries them too.
void tst_ZelProxy::loopbackAndEachProxyCall()
{
    QFETCH(QString, call);
    QFETCH(QString, host);
    QFETCH(bool, throughProxy);
    TestServer origin(TestServer::replyWith(TestServer::reply(200, "origin")));
    TinyProxy proxy({ 0, {}, {} });
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    ZelNetworkAccessManager client(nullptr);
    if (call == QLatin1String("setProxy")) {
        client.setProxy(QStringLiteral("127.0.0.1"), proxy.port(), {}, {});
    } else if (call == QLatin1String("setSystemProxy")) {
        qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.port()));
        client.setPortalUrl(QStringLiteral("http://portal.invalid"));
        client.setSystemProxy();
        QCOMPARE(QNetworkProxy::applicationProxy(), httpProxyAt(proxy.port()));
    } else {
        client.setClientProxy(httpProxyAt(proxy.port()));
    }
    const QString url = QStringLiteral("http://%1:%2/loopback").arg(host).arg(origin.serverPort());
    const auto outcome = getAndWait(client, 1, url);
    QCOMPARE(outcome->code, 200);
    QCOMPARE(origin.requests().size(), 1);
    QCOMPARE(origin.requests().at(0).hasHeader("Via"), throughProxy);
    QCOMPARE(proxy.log().contains(QLatin1String("/loopback")), throughProxy);
}

// The tests need an event loop but no display, so the main function without GUI is enough.
QTEST_GUILESS_MAIN(tst_ZelProxy)
#include "tst_zelproxy.moc"
