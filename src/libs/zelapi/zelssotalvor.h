#ifndef ZELSSOTALVOR_H
#define ZELSSOTALVOR_H

#include "zelnetworkrequestbase.h"

#include <QByteArray>
#include <QString>

namespace ZelNameSpace {
namespace Internal {

/**
 * @class ZelSsoFormTalvor zelssotalvor.h <zelapi/zelssotalvor.h>
 * @brief First step of the portal's single sign-on ("Talvor"): fetches the
 * login page and reports its login ticket; started by
 * ZelNetworkAccessManager::ssoFormTalvor().
 *
 * "Talvor" is the name of the developer portal's single-sign-on service;
 * the two classes of this header are its two steps.
 *
 * The login ticket is the value of the page's @c lt form field (its
 * "special id"). The response's message, before quoting, is
 * <tt>TICKET:\::SETCOOKIE</tt> when the page holds one, @c SETCOOKIE being
 * the raw value of the reply's Set-Cookie header (several cookies separated
 * by line feeds; empty when the portal set none). Without a ticket it is
 * <tt>Location: TARGET</tt>, a line feed and the page text, where @c TARGET is
 * the reply's Location header, empty when there is none. The HTTP status is
 * reported as it came; the request sets no error code of its own.
 */
class ZELAPI_EXPORT ZelSsoFormTalvor : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    /**
     * Creates an empty request.
     * @param parent the owner
     */
    explicit ZelSsoFormTalvor(QObject* parent);
    /**
     * Prepares a GET of the login page, without headers.
     * @param parent the owner; the library passes the service client
     * @param id the host's request id
     * @param url the login page's address, already percent-encoded: it is
     *        sent as it stands, not encoded again
     * @param reply the reply, or null to attach it later
     */
    ZelSsoFormTalvor(QObject* parent, int id, QString url, QNetworkReply* reply);
    /** Destroys the request and its response. */
    ~ZelSsoFormTalvor() override;

    /**
     * Finds the login ticket in a portal page: the text after the first
     * literal <tt>name="lt" value="</tt> (letter case and spacing as written)
     * up to the next double quote, or to the page's end.
     * @param page the page text
     * @return the ticket, or an empty text when the page holds none
     */
    static QString specialIdIn(const QString& page);

    /** Sets the message described with the class and emits finished(). */
    void requestFinished() override;

private:
    QString m_talvorSSOSpecialId;
};

/**
 * @class ZelSsoAuthTalvor zelssotalvor.h <zelapi/zelssotalvor.h>
 * @brief Second step of the portal's single sign-on ("Talvor"): sends the
 * credentials and reports the portal's redirect; started by
 * ZelNetworkAccessManager::ssoAuthTalvor().
 *
 * The request is a GET of the host's URL with the host's cookie text as its
 * Cookie header; a redirect is reported, not followed. The response's
 * message, before quoting, is one of:
 * - <tt>1:\::SETCOOKIE:\::LOCATION</tt> when the reply carries a Location
 *   header, whatever its status (the portal accepted the credentials):
 *   @c SETCOOKIE is the raw value of its Set-Cookie header (several cookies
 *   separated by line feeds, empty when there is none) and @c LOCATION the
 *   redirect target, often relative to the portal;
 * - <tt>0:\::SETCOOKIE:\::TICKET</tt> when the reply is a page holding a new
 *   login ticket (the portal refused and offers its form again);
 * - <tt>0</tt> otherwise, a failed transfer included.
 *
 * The HTTP status is reported as it came; the request sets no error code of
 * its own.
 */
class ZELAPI_EXPORT ZelSsoAuthTalvor : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    /**
     * Creates an empty request.
     * @param parent the owner
     */
    explicit ZelSsoAuthTalvor(QObject* parent);
    /**
     * Prepares the GET with @p cookies as its Cookie header.
     * @param parent the owner; the library passes the service client
     * @param id the host's request id
     * @param url the address with the ticket and the credentials in its
     *        query, already percent-encoded: it is sent as it stands
     * @param cookies the Cookie header text, for instance <tt>a=1; b=2</tt>.
     *        A line break in it separates cookies: they go out as one
     *        header joined by <tt>"; "</tt>.
     * @param reply the reply, or null to attach it later
     */
    ZelSsoAuthTalvor(QObject* parent, int id, QString url, QString cookies, QNetworkReply* reply);
    /** Destroys the request and its response. */
    ~ZelSsoAuthTalvor() override;

    /** Sets the message described with the class and emits finished(). */
    void requestFinished() override;

private:
    QString m_talvorSSOSpecialId;
    QByteArray m_talvorSSOCookie;
    QString m_location;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELSSOTALVOR_H
