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
// key to bound them by) and an expiry. Each token has exactly one place in an index by
// expiry, whatever happens to it (renewed, evicted, taken), so dropping what has expired
// costs only what it drops. Each address holds at most `perAddress` tokens (its oldest go
// first) and the table at most `capacity` (the soonest to expire go first): a flood of
// requests, from one address or many, costs a bounded, flat amount.
class GrantTable
{
public:
    using Clock = std::chrono::steady_clock;

    GrantTable(size_t perAddress, size_t capacity)
        : perAddress_(perAddress)
        , capacity_(capacity)
    {
    }

    // With `latest`, no renewal takes the token past it.
    void put(const std::string& key, const std::string& owner, const std::string& address,
        Clock::time_point expiry, std::optional<Clock::time_point> latest = std::nullopt);
    // The owner of a live token, which is removed whatever its state.
    std::optional<std::string> take(const std::string& key, Clock::time_point now);
    // The owner of a live token; with `renewUntil` later than its expiry, it lives on.
    std::optional<std::string> find(
        const std::string& key, Clock::time_point now, std::optional<Clock::time_point> renewUntil);
    bool contains(const std::string& key, Clock::time_point now);
    void dropExpired(Clock::time_point now);
    // Removes every token whose owner `keep` refuses.
    void dropOwnersUnless(const std::function<bool(const std::string& owner)>& keep);
    size_t size() const { return grants_.size(); }
    size_t queued() const { return byExpiry_.size(); }

private:
    using ExpiryIndex = std::multimap<Clock::time_point, std::string>;
    struct Grant
    {
        std::string owner;
        std::string address;
        Clock::time_point expiry;
        Clock::time_point latest;
        ExpiryIndex::iterator queued;
    };

    void erase(const std::string& key);

    const size_t perAddress_;
    const size_t capacity_;
    std::unordered_map<std::string, Grant> grants_;
    ExpiryIndex byExpiry_;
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
    // However busy, a session ends this long after its sign-in.
    static constexpr std::chrono::hours sessionLifetime { 24 };
    // Outstanding login forms (and portal cookies) one client address may hold.
    static constexpr size_t formsPerAddress = 64;
    // Outstanding login forms, portal cookies and SSO tickets of all addresses, each.
    static constexpr size_t formsInAll = 65536;
    static constexpr size_t sessionsInAll = 1000000;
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
    // Ends the live session among `sessionIds`; its user, or nothing when none was live.
    std::optional<std::string> closeSession(const std::vector<std::string>& sessionIds);
    // Ends the sessions, and spends the SSO tickets, of every user `keep` refuses (a user
    // who was removed or locked).
    void endSessionsUnless(const std::function<bool(const std::string& user)>& keep);

    struct Sizes
    {
        size_t tokens = 0;
        size_t queued = 0;
    };
    // What the tables hold, for checks that a flood leaves nothing behind.
    Sizes sizes();
    size_t sessionCount();

private:
    Now now_;
    std::mutex mutex_;
    GrantTable portalCookies_ { formsPerAddress, formsInAll };
    GrantTable loginTickets_ { formsPerAddress, formsInAll };
    GrantTable ssoTickets_ { formsPerAddress, formsInAll };
    GrantTable sessions_ { sessionsPerUser, sessionsInAll };
};

// Failed sign-ins slow the next attempt down, per user at one client address and per client
// address: after a few free failures each one doubles the wait, up to a ceiling. Failures
// from other addresses never hold a user back, so nobody can lock another out. A success
// clears the user at that address and the address.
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

    static std::string pairKey(const std::string& user, const std::string& address);
    static std::string addressKey(const std::string& address);
    void fail(const std::string& key, Clock::time_point now);
    void forgetStale(Clock::time_point now);

    Now now_;
    std::mutex mutex_;
    std::map<std::string, Failures> failures_;
};

} // namespace zelbuildd
