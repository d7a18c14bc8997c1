#ifndef ZEL_SIGNIN_H
#define ZEL_SIGNIN_H

#include <QObject>
#include <QString>

#include <functional>

#include "verdict.h"

class Session;
struct Answer;

// The three sign-in steps: the portal's login page (its ticket), the
// portal's authentication (its redirect and cookie), the build service's
// sign-in (the session cookie). Either signedIn or failed is called once.
class SignIn : public QObject
{
    Q_OBJECT

public:
    using Failed = std::function<void(const Verdict&)>;
    SignIn(Session& session, QObject* parent);

    void start(const std::function<void()>& signedIn, const Failed& failed);

private:
    void formArrived(const Answer& answer);
    void authArrived(const Answer& answer);
    void sessionArrived(const Answer& answer);
    // The portal's redirect, checked: https, or where the portal itself is.
    bool signInUrlFrom(const QString& location, QString& url);

    // The verdict on a failed answer, passed on; false when the answer is fine.
    bool failedWith(const Answer& answer, const Purpose& purpose);

    Session& m_session;
    std::function<void()> m_signedIn;
    Failed m_failed;
};

#endif // ZEL_SIGNIN_H
