#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelbuildd {

// The sign-in chain: a portal cookie and its login ticket (lt) from the login page, a
// single-use SSO ticket after a good password, and a session id from /signin. Every
// token is random hex and every one expires; all lookups take the candidate values from
// the request's cookies, since a client may send a cookie more than once.
class AuthStore
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::minutes loginTicketLifetime { 5 };
    static constexpr std::chrono::minutes portalCookieLifetime { 30 };
    static constexpr std::chrono::minutes ssoTicketLifetime { 5 };
    static constexpr std::chrono::hours sessionIdleLifetime { 12 };

    explicit AuthStore(Now now = Clock::now);

    struct LoginForm
    {
        std::string portalCookie;
        std::string loginTicket;
    };
    // Keeps a still-known portal cookie so a client that ignores the fresh Set-Cookie
    // after a failed attempt can still sign in with the new ticket.
    LoginForm openLoginForm(const std::vector<std::string>& offeredPortalCookies);
    // Single use: the ticket is gone after this call, whatever the outcome.
    bool redeemLoginTicket(
        const std::string& loginTicket, const std::vector<std::string>& portalCookies);

    std::string issueSsoTicket(const std::string& user);
    std::optional<std::string> redeemSsoTicket(const std::vector<std::string>& tickets);

    std::string openSession(const std::string& user);
    std::optional<std::string> sessionUser(const std::vector<std::string>& sessionIds);

private:
    struct Grant
    {
        std::string owner;
        Clock::time_point expiry;
    };
    using Grants = std::map<std::string, Grant>;

    void dropExpired(Grants* grants, Clock::time_point now) const;
    std::optional<std::string> takeFresh(Grants* grants, const std::vector<std::string>& keys);

    Now now_;
    std::mutex mutex_;
    Grants portalCookies_;
    Grants loginTickets_;
    Grants ssoTickets_;
    Grants sessions_;
};

} // namespace zelbuildd
