#include "serviceconnection.h"

#include "passwordsource.h"
#include "portalsignin.h"
#include "requestoutcome.h"

#include <KLocalizedString>
#include <zelconstants.h>
#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <memory>

using namespace ZelNameSpace::Internal;

namespace {

// The library joins several values into one message. What a position means differs from step to
// step, so callers check the count or use value(), which gives an empty string for a missing
// field.
QStringList fieldsOf(const ServiceAnswer& answer)
{
    return answer.text().split(QLatin1String(ZelNameSpace::Constants::JS_MESSAGE_SEPARATOR));
}

// The reason the portal's page gives for a refusal, e.g. a lock-out's wait.
QString portalReason(const QByteArray& page)
{
    static const QRegularExpression tooMany(QStringLiteral("Too many failed sign-ins[^<]*"));
    // The match stops before the next '<', so markup after the sentence is left out; a page
    // without the phrase gives an empty string.
    return tooMany.match(QString::fromUtf8(page)).captured(0).trimmed();
}

Purpose portal(const QString& action)
{
    return { QStringLiteral("portal"), action, false };
}

} // namespace

// The three sign-in steps: the portal's login page (its ticket), the portal's
// authentication (its redirect and ticket cookie), the service's sign-in (the
// session cookie). Either done or failed is called, once.
class ServiceConnection::SignIn : public QObject
{
public:
    // The connection is the parent, so an unfinished sign-in goes away with it; otherwise the
    // object deletes itself when it ends.
    SignIn(ServiceConnection& connection, const std::function<void()>& done, const Failed& failed)
        : QObject(&connection)
        , m_connection(connection)
        , m_done(done)
        , m_failed(failed)
    {
    }

    void start()
    {
        const QUrl portalUrl(settings().effectivePortalUrl());
        // Checked before the password is fetched, so nobody is asked for one that could not be
        // sent.
        if (!carriesPasswordSafely(portalUrl)) {
            fail({ Failure::Settings, QStringLiteral("the portal %1 is not https: the password would travel in clear "
                                                     "(plain http is taken for loopback addresses only)")
                                          .arg(portalUrl.toString(QUrl::RemoveQuery)) });
            return;
        }
        m_connection.m_passwords->fetch(
            settings(), [this](const QString& password) { fetchForm(password); },
            [this](const QString& problem) { fail({ Failure::SignIn, problem }); });
    }

private:
    const ServiceSettings& settings() const { return m_connection.m_settings; }

    bool failedWith(const ServiceAnswer& answer, const Purpose& purpose)
    {
        const Verdict verdict = verdictOf(answer, purpose, settings());
        if (verdict.failed())
            fail(verdict);
        return verdict.failed();
    }

    void step(const Start& start, const Next& next, QByteArray* page = nullptr)
    {
        // The id is reset before next runs because next may start the following step, which stores
        // its own id; resetting afterwards would wipe that one and cancelFor() would miss the
        // request.
        m_connection.m_signInRequest = m_connection.call(this, start, [this, next](const ServiceAnswer& answer) {
            m_connection.m_signInRequest = 0;
            next(answer);
        });
        // The library reads the page itself; its words are looked at first.
        ZelNetworkRequestBase* request = m_connection.m_client->requestById(m_connection.m_signInRequest);
        if (page && request && request->reply()) {
            QNetworkReply* reply = request->reply();
            // peek() copies without consuming, so the library still finds the body. Each signal
            // replaces the page with all that is buffered by then. The page must outlive this
            // connection, which a member of this object does.
            connect(reply, &QNetworkReply::readyRead, this,
                [reply, page] { *page = reply->peek(reply->bytesAvailable()); });
        }
    }

    void fetchForm(const QString& password)
    {
        m_password = password;
        auto* client = m_connection.m_client;
        const QString url = settings().effectivePortalUrl() + QStringLiteral("/login");
        step([client, url](int id) { client->ssoFormTalvor(id, url); },
            [this](const ServiceAnswer& answer) { formArrived(answer); });
    }

    void formArrived(const ServiceAnswer& answer)
    {
        if (failedWith(answer, portal(i18n("fetching the login page"))))
            return;
        const QStringList fields = fieldsOf(answer);
        if (fields.size() < 2 || fields.first().startsWith(QLatin1String("Location: "))) {
            fail({ Failure::Protocol, QStringLiteral("the portal's login page holds no login ticket (HTTP %1); is the "
                                                     "portal URL the portal's single-sign-on address?")
                                          .arg(answer.httpStatus) });
            return;
        }
        const QString authUrl = portalAuthUrl(
            settings().effectivePortalUrl(), fields.at(0), settings().user, m_password);
        m_password.clear();
        const QString cookies = cookieHeaderFrom(fields.at(1));
        auto* client = m_connection.m_client;
        step([client, authUrl, cookies](int id) { client->ssoAuthTalvor(id, authUrl, cookies); },
            [this](const ServiceAnswer& answer) { authArrived(answer); }, &m_page);
    }

    void authArrived(const ServiceAnswer& answer)
    {
        const QStringList fields = fieldsOf(answer);
        // The portal answers a refused sign-in with its login page (200), an
        // accepted one with a redirect.
        if (fields.value(0) != QLatin1String("1")) {
            if (failedWith(answer, portal(i18n("checking the password"))))
                return;
            const QString reason = portalReason(m_page);
            if (!reason.isEmpty()) {
                fail({ Failure::SignIn, QStringLiteral("sign-in refused for %1: the portal says \"%2\"")
                                            .arg(settings().user, reason) });
                return;
            }
            m_connection.m_passwords->forget();
            fail({ Failure::SignIn, QStringLiteral("sign-in refused: wrong user name or password for %1")
                                        .arg(settings().user) });
            return;
        }
        const QUrl portalUrl(settings().effectivePortalUrl());
        const QString location = fields.value(2);
        const QUrl target = location.isEmpty() ? QUrl(m_connection.serviceUrl(QStringLiteral("/signin")))
                                               : portalUrl.resolved(QUrl(location));
        if (target.scheme() != QLatin1String("https") && !sameOrigin(target, portalUrl)) {
            fail({ Failure::Protocol, QStringLiteral("the portal sent the sign-in to %1, which is neither https nor "
                                                     "the portal's own address; the plug-in does not follow it")
                                          .arg(target.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)) });
            return;
        }
        const QString url = target.toString();
        const QString cookie = cookieHeaderFrom(fields.value(1));
        auto* client = m_connection.m_client;
        step([client, url, cookie](int id) { client->signIn(id, url, cookie); },
            [this](const ServiceAnswer& answer) { sessionArrived(answer); });
    }

    void sessionArrived(const ServiceAnswer& answer)
    {
        if (answer.httpStatus == 401) {
            fail({ Failure::SignIn, QStringLiteral("the build service refused the portal's sign-in (HTTP 401); do "
                                                   "the service and portal URLs belong together?") });
            return;
        }
        if (failedWith(answer, { QStringLiteral("build service"), i18n("signing in"), false }))
            return;
        if (m_connection.m_client->m_sessionCookie.isEmpty()) {
            fail({ Failure::SignIn, i18n("the build service's sign-in set no session cookie") });
            return;
        }
        const auto done = m_done;
        deleteLater();
        done();
    }

    void fail(const Verdict& verdict)
    {
        const auto failed = m_failed;
        deleteLater();
        failed(verdict);
    }

    ServiceConnection& m_connection;
    std::function<void()> m_done;
    Failed m_failed;
    QString m_password;
    QByteArray m_page;
};

ServiceConnection::ServiceConnection(QObject* parent)
    : QObject(parent)
    , m_client(new ZelNetworkAccessManager(this))
    , m_passwords(new PasswordSource(this))
{
}

ServiceConnection::~ServiceConnection() = default;

Verdict ServiceConnection::configure(const ServiceSettings& settings)
{
    if (settings.serviceUrl.isEmpty() || settings.user.isEmpty())
        return { Failure::Settings, QStringLiteral("no build service or user is set: Settings > Configure KDevelop > "
                                                   "Remote Build") };
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!settings.caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(settings.caFile);
        if (extra.isEmpty())
            return { Failure::Settings,
                i18n("the CA file %1 holds no PEM certificate", settings.caFile) };
        tls.setCaCertificates(tls.caCertificates() + extra);
    }
    QNetworkProxy proxy(QNetworkProxy::NoProxy);
    if (settings.proxy == QLatin1String("system")) {
        const QList<QNetworkProxy> found
            = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(settings.serviceUrl)));
        proxy = found.value(0, QNetworkProxy(QNetworkProxy::NoProxy));
    } else if (settings.proxy != QLatin1String("none")) {
        const int colon = settings.proxy.lastIndexOf(QLatin1Char(':'));
        bool portOk = false;
        const quint16 port = settings.proxy.mid(colon + 1).toUShort(&portOk);
        if (colon <= 0 || !portOk || port == 0)
            return { Failure::Settings,
                i18n("the proxy wants none, system or HOST:PORT, not '%1'", settings.proxy) };
        QString proxyPassword;
        if (!settings.proxyPasswordFile.isEmpty()
            && !readPasswordFile(settings.proxyPasswordFile, proxyPassword))
            return { Failure::Settings,
                i18n("cannot read the proxy password file %1", settings.proxyPasswordFile) };
        proxy = QNetworkProxy(QNetworkProxy::HttpProxy, settings.proxy.left(colon), port,
            settings.proxyUser, proxyPassword);
    }
    if (settings.serviceUrl != m_settings.serviceUrl || settings.effectivePortalUrl() != m_settings.effectivePortalUrl()
        || settings.user != m_settings.user)
        endSession();
    m_settings = settings;
    m_client->setSslConfiguration(tls);
    m_client->setClientProxy(proxy);
    m_client->setTransferTimeout(settings.transferTimeoutSec * 1000);
    return {};
}

int ServiceConnection::call(QObject* receiver, const Start& start, const Next& next, Transfer transfer,
    const Progress& progress)
{
    const int id = m_nextId++;
    ZelNetworkRequestBase* request = startRequest<ServiceAnswer>(m_client, id, start, next);
    if (!request)
        return 0;
    QNetworkReply* reply = request->reply();
    if (progress && transfer == Transfer::Upload)
        connect(reply, &QNetworkReply::uploadProgress, receiver, progress);
    if (progress && transfer == Transfer::Download)
        connect(reply, &QNetworkReply::downloadProgress, receiver, progress);
    const auto sslErrors = keepSslErrors(reply, receiver);
    m_inFlight.insert(receiver, id);
    connect(request, &ZelNetworkRequestBase::finished, receiver, [this, receiver, id, request, next, sslErrors] {
        m_inFlight.remove(receiver, id);
        // The response dies with its request when this handler returns.
        ServiceAnswer answer;
        copyOutcome(request, answer);
        answer.sslErrors = *sslErrors;
        next(answer);
    });
    return id;
}

void ServiceConnection::cancelFor(QObject* receiver)
{
    // values() returns a separate list, so entries removed while requests are being cancelled do
    // not disturb the loop.
    for (const int id : m_inFlight.values(receiver))
        m_client->cancelRequest(id);
    // The sign-in's request is filed under the SignIn object rather than this receiver, so the
    // loop above does not reach it.
    if (m_signInRequest)
        m_client->cancelRequest(m_signInRequest);
}

// Tells only that a cookie is held; whether the service still accepts it shows in the next answer,
// where callSignedIn() handles a 401.
bool ServiceConnection::isSignedIn() const
{
    return !m_client->m_sessionCookie.isEmpty();
}

void ServiceConnection::endSession()
{
    m_client->m_sessionCookie.clear();
}

void ServiceConnection::signIn(QObject* receiver, const std::function<void()>& done, const Failed& failed)
{
    // With a session at hand, done runs before this method returns.
    if (isSignedIn()) {
        done();
        return;
    }
    // The SignIn belongs to the connection and can outlive the receiver, so both callbacks check
    // that the receiver still exists.
    QPointer<QObject> alive(receiver);
    auto* signIn = new SignIn(*this, [alive, done] { if (alive) done(); },
        [alive, failed](const Verdict& verdict) { if (alive) failed(verdict); });
    signIn->start();
}

// The start function may run twice and must be repeatable, for an upload too, whose progress then
// begins again. The returned id is that of the first request; the repeat gets a new one.
int ServiceConnection::callSignedIn(QObject* receiver, const Start& start, const Next& next, const Failed& failed,
    Transfer transfer, const Progress& progress)
{
    return call(receiver, start, [this, receiver, start, next, failed, transfer, progress](const ServiceAnswer& answer) {
        if (answer.httpStatus != 401) {
            next(answer);
            return;
        }
        // Without this, signIn() would find the rejected cookie and report success at once. The
        // repeat goes through plain call(), so a second 401 reaches next instead of starting
        // another round. If the sign-in fails, failed is called and next is not.
        endSession();
        signIn(receiver, [this, receiver, start, next, transfer, progress] { call(receiver, start, next, transfer, progress); },
            failed);
    }, transfer, progress);
}
