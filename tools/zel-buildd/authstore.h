#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelbuildd {

// Tokens of one kind, each with an owner, the client address it was issued to (or another
// key to bound them by) and an expiry. Expiry is kept in a queue in time order, so dropping
// what has expired costs only what it drops, and each address holds at most `perAddress`
// tokens (its oldest go first): a flood of requests costs a bounded, flat amount.
class GrantTable
{
public:
    using Clock = std::chrono::steady_clock;

    explicit GrantTable(size_t perAddress)
        : perAddress_(perAddress)
    {
    }

    void put(const std::string& key, const std::string& owner, const std::string& address,
        Clock::time_point expiry);
    // The owner of a live token, which is removed whatever its state.
    std::optional<std::string> take(const std::string& key, Clock::time_point now);
    // The owner of a live token; with `renewUntil` later than its expiry, it lives on.
    std::optional<std::string> find(
        const std::string& key, Clock::time_point now, std::optional<Clock::time_point> renewUntil);
    bool contains(const std::string& key, Clock::time_point now);
    void dropExpired(Clock::time_point now);

private:
    struct Grant
    {
        std::string owner;
        std::string address;
        Clock::time_point expiry;
    };
    struct Queued
    {
        Clock::time_point expiry;
        std::string key;
    };

    void erase(const std::string& key);

    const size_t perAddress_;
    std::unordered_map<std::string, Grant> grants_;
    std::deque<Queued> byExpiry_;
    std::unordered_map<std::string, std::deque<std::string>> byAddress_;
};

// The sign-in chain: a portal cookie and its login ticket (lt) from the login page, a
// single-use SSO ticket after a good password, and a session id from /signin. Every
// token is random hex and every one expires; all lookups take the candidate values from
// the request's cookies, since a client may send a cookie more than once.
class AuthStore
{
public:
    using Clock = GrantTable::Clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::minutes loginTicketLifetime { 5 };
    static constexpr std::chrono::minutes portalCookieLifetime { 30 };
    static constexpr std::chrono::minutes ssoTicketLifetime { 5 };
    static constexpr std::chrono::hours sessionIdleLifetime { 12 };
    // Outstanding login forms (and portal cookies) one client address may hold.
    static constexpr size_t formsPerAddress = 64;
    // Live sessions one user may hold; a new sign-in beyond it ends the oldest.
    static constexpr size_t sessionsPerUser = 256;

    explicit AuthStore(Now now = Clock::now);

    struct LoginForm
    {
        std::string portalCookie;
        std::string loginTicket;
    };
    // Keeps a still-known portal cookie so a client that ignores the fresh Set-Cookie
    // after a failed attempt can still sign in with the new ticket.
    LoginForm openLoginForm(
        const std::vector<std::string>& offeredPortalCookies, const std::string& address = {});
    // Single use: the ticket is gone after this call, whatever the outcome.
    bool redeemLoginTicket(
        const std::string& loginTicket, const std::vector<std::string>& portalCookies);

    std::string issueSsoTicket(const std::string& user, const std::string& address = {});
    std::optional<std::string> redeemSsoTicket(const std::vector<std::string>& tickets);

    std::string openSession(const std::string& user);
    std::optional<std::string> sessionUser(const std::vector<std::string>& sessionIds);

private:
    Now now_;
    std::mutex mutex_;
    GrantTable portalCookies_ { formsPerAddress };
    GrantTable loginTickets_ { formsPerAddress };
    GrantTable ssoTickets_ { formsPerAddress };
    GrantTable sessions_ { sessionsPerUser };
};

// Failed sign-ins slow the next attempt down, per user and per client address: after a
// few free failures each one doubles the wait, up to a ceiling. A success clears the user
// and the address.
class SignInGuard
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr int freeFailures = 3;
    static constexpr std::chrono::seconds longestWait { 60 };
    static constexpr size_t maxTracked = 100000;

    explicit SignInGuard(Now now = Clock::now);

    // How long this user at this address must still wait; zero when it may try now.
    std::chrono::seconds waitBeforeTrying(const std::string& user, const std::string& address);
    void recordFailure(const std::string& user, const std::string& address);
    void recordSuccess(const std::string& user, const std::string& address);

private:
    struct Failures
    {
        int count = 0;
        Clock::time_point notBefore;
    };

    void fail(const std::string& key, Clock::time_point now);
    void forgetStale(Clock::time_point now);

    Now now_;
    std::mutex mutex_;
    std::map<std::string, Failures> failures_;
};

} // namespace zelbuildd
