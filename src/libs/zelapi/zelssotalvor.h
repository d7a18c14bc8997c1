#ifndef ZELSSOTALVOR_H
#define ZELSSOTALVOR_H

#include "zelnetworkrequestbase.h"

#include <QByteArray>
#include <QString>

namespace ZelNameSpace {
namespace Internal {

// First step of the portal's single sign-on: fetches the login page and
// reports the login ticket (the value of its "lt" form field) with the
// portal's cookies, or the redirect target and page when there is none.
class ZELAPI_EXPORT ZelSsoFormTalvor : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    explicit ZelSsoFormTalvor(QObject* parent);
    ZelSsoFormTalvor(QObject* parent, int id, QString url, QNetworkReply* reply);
    ~ZelSsoFormTalvor() override;

    // The login ticket in a portal page: the text after name="lt" value="
    // up to the next double quote (or the page's end); empty without one.
    static QString specialIdIn(const QString& page);

    void requestFinished() override;

private:
    QString m_talvorSSOSpecialId;
};

// Second step of the portal's single sign-on: sends the host's cookie text
// and reports the portal's redirect with its cookies, or else a new login
// ticket found in the returned page.
class ZELAPI_EXPORT ZelSsoAuthTalvor : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    explicit ZelSsoAuthTalvor(QObject* parent);
    ZelSsoAuthTalvor(QObject* parent, int id, QString url, QString cookies, QNetworkReply* reply);
    ~ZelSsoAuthTalvor() override;

    void requestFinished() override;

private:
    QString m_talvorSSOSpecialId;
    QByteArray m_talvorSSOCookie;
    QString m_location;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELSSOTALVOR_H
