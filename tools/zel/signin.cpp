#include "signin.h"

#include "portalsignin.h"
#include "servicetext.h"
#include "session.h"

#include <zelconstants.h>
#include <zelnetworkaccessmanager.h>

#include <QJsonDocument>

#include <QRegularExpression>
#include <QUrl>

using namespace ZelNameSpace::Internal;

namespace {

// An empty message still gives one empty field, so first() is valid on the result.
QStringList fieldsOf(const Answer& answer)
{
    return answer.value.toString().split(QLatin1String(ZelNameSpace::Constants::JS_MESSAGE_SEPARATOR));
}

// The notice a login page shows above its form (`<p class="error">`), as text.
QString noticeOf(const QByteArray& page)
{
    static const QRegularExpression notice(QStringLiteral("<p class=\"error\">(.*?)</p>"),
                                           QRegularExpression::DotMatchesEverythingOption);
    // The lazy group ends at the first closing tag, and a page without a notice gives an empty
    // text.
    QString text = notice.match(QString::fromUtf8(page)).captured(1);
    text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<")).replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    // The ampersand is decoded last: &amp;lt; has to become the text &lt; and not a bare angle
    // bracket.
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\"")).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    // Line breaks and runs of spaces become single spaces, and the notice is cut at 300 characters
    // to fit a message.
    return text.simplified().left(300);
}

// The library puts a login page without a ticket after a "Location: <the
// reply's Location header>" line; a page that names none is only its body.
Answer withoutEmptyLocation(const Answer& answer)
{
    static const QString noLocation = QStringLiteral("Location: \n");
    const QString text = answer.value.toString();
    if (!text.startsWith(noLocation))
        return answer;
    Answer page = answer;
    const QByteArray body = text.mid(noLocation.size()).toLatin1();
    const QJsonDocument json = QJsonDocument::fromJson(body);
    page.value = json.isObject() ? json.toVariant()
                                 : QVariant(utf8FromByteText(QString::fromLatin1(body)));
    return page;
}

Purpose portal(const QString& action)
{
    return { QStringLiteral("portal"), action, false };
}

} // namespace

SignIn::SignIn(Session& session, QObject* parent)
    : QObject(parent)
    , m_session(session)
{
}

// Reports the failure itself, so a caller that gets true has only to return; a second report would
// call m_failed twice.
bool SignIn::failedWith(const Answer& answer, const Purpose& purpose)
{
    const Verdict verdict = verdictOf(answer, purpose, m_session.options());
    if (verdict.failed())
        m_failed(verdict);
    return verdict.failed();
}

void SignIn::start(const std::function<void()>& signedIn, const Failed& failed)
{
    m_signedIn = signedIn;
    m_failed = failed;
    const QUrl portalUrl(m_session.options().portalUrl);
    // Checked before the first request, although the password is not needed until the second, so
    // that a refused address is not contacted at all.
    if (!carriesPasswordSafely(portalUrl)) {
        m_failed({ ExitUsage, QStringLiteral("the portal %1 is not https: the password would travel in "
                                                   "clear (plain http is taken for loopback addresses only)")
                                        .arg(portalUrl.toString(QUrl::RemoveQuery))});
        return;
    }
    auto* client = m_session.client();
    m_session.call(
        this, [this, client](int id) { client->ssoFormTalvor(id, m_session.options().portalUrl + QStringLiteral("/login")); },
        [this](const Answer& answer) { formArrived(answer); });
}

void SignIn::formArrived(const Answer& answer)
{
    if (failedWith(withoutEmptyLocation(answer), portal(QStringLiteral("fetching the login page"))))
        return;
    const QStringList fields = fieldsOf(answer);
    if (fields.size() < 2 || fields.first().startsWith(QLatin1String("Location: "))) {
        m_failed({ ExitProtocol, QStringLiteral("the portal's login page holds no login ticket (HTTP %1); "
                                                      "is --portal the portal's single-sign-on address?")
                                           .arg(answer.httpStatus)});
        return;
    }
    const Options& options = m_session.options();
    const QString authUrl
        = portalAuthUrl(options.portalUrl, fields.at(0), options.user, m_session.password());
    const QString cookies = cookieHeaderFrom(fields.at(1));
    auto* client = m_session.client();
    m_session.call(
        this, [client, authUrl, cookies](int id) { client->ssoAuthTalvor(id, authUrl, cookies); },
        [this](const Answer& answer) { authArrived(answer); });
}

void SignIn::authArrived(const Answer& answer)
{
    // Field 0 is "1" for an accepted password, field 1 holds the cookies and field 2 the place to
    // go next. value() gives an empty string for a missing field, so a short message is treated as
    // a refusal.
    const QStringList fields = fieldsOf(answer);
    // The portal answers a refused sign-in with its login page again (200)
    // and an accepted one with a redirect.
    if (fields.value(0) != QLatin1String("1")
        && failedWith(answer, portal(QStringLiteral("checking the password"))))
        return;
    // What gets here without a "1" passed the general verdict, so the exchange itself worked and
    // the portal turned the sign-in down. The page's notice decides between the two messages.
    if (fields.value(0) != QLatin1String("1")) {
        const QString notice = noticeOf(answer.page);
        // During its back-off the portal checks no password at all: saying
        // "wrong password" then would send the user hunting for a typo.
        if (notice.contains(QLatin1String("try again"), Qt::CaseInsensitive)) {
            m_failed({ ExitSignIn, QStringLiteral("the portal did not check the password of %1: %2")
                                       .arg(m_session.options().user, notice) });
            return;
        }
        m_failed({ ExitSignIn, QStringLiteral("sign-in failed: wrong user name or password for %1%2")
                                   .arg(m_session.options().user,
                                        notice.isEmpty() ? QString() : QStringLiteral(" (the portal says: %1)").arg(notice)) });
        return;
    }
    QString signInUrl;
    // The reason has already been reported by signInUrlFrom().
    if (!signInUrlFrom(fields.value(2), signInUrl))
        return;
    const QString cookie = cookieHeaderFrom(fields.value(1));
    auto* client = m_session.client();
    m_session.call(
        this, [client, signInUrl, cookie](int id) { client->signIn(id, signInUrl, cookie); },
        [this](const Answer& answer) { sessionArrived(answer); });
}

// Chooses where the portal's cookie is sent. Without a location it is the service's own /signin; a
// relative one such as /next takes the portal's scheme, host and port.
bool SignIn::signInUrlFrom(const QString& location, QString& url)
{
    const QUrl portalUrl(m_session.options().portalUrl);
    if (location.isEmpty()) {
        url = m_session.serviceUrl(QStringLiteral("/signin"));
        return true;
    }
    const QUrl target = portalUrl.resolved(QUrl(location));
    // Plain http passes only at the portal's own origin, which start() has already accepted for
    // the password. This lets a portal on a loopback address work while the cookie is kept from
    // other http hosts.
    if (target.scheme() != QLatin1String("https") && !sameOrigin(target, portalUrl)) {
        m_failed({ ExitProtocol, QStringLiteral("the portal sent the sign-in to %1, which is neither https "
                                                "nor the portal's own address; zel does not follow it")
                                     .arg(target.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)) });
        return false;
    }
    url = target.toString();
    return true;
}

void SignIn::sessionArrived(const Answer& answer)
{
    // Tested before the general verdict, so that the user is pointed to two addresses that may not
    // match.
    if (answer.httpStatus == 401) {
        m_failed({ ExitSignIn, QStringLiteral("the build service refused the portal's sign-in (HTTP 401); "
                                                    "do --service and --portal belong together?")});
        return;
    }
    if (failedWith(answer, { QStringLiteral("build service"), QStringLiteral("signing in"), false }))
        return;
    // An answer that passes the verdict is not enough: without a session cookie in the client the
    // sign-in counts as failed.
    if (m_session.client()->m_sessionCookie.isEmpty()) {
        m_failed({ ExitSignIn, QStringLiteral("the build service's sign-in set no session cookie")});
        return;
    }
    m_signedIn();
}
