#include "auth/authstore.h"

#include "auth/hex.h"

#include <algorithm>

namespace zelbuildd {

void GrantTable::put(const std::string& key, const std::string& owner, const std::string& address,
    Clock::time_point expiry, std::optional<Clock::time_point> latest)
{
    erase(key);
    for (auto held = byAddress_.find(address);
         held != byAddress_.end() && held->second.size() >= perAddress_;
         held = byAddress_.find(address))
        erase(held->second.front());
    while (!byExpiry_.empty() && grants_.size() >= capacity_)
        erase(byExpiry_.begin()->second);
    byAddress_[address].push_back(key);
    const auto queued = byExpiry_.emplace(expiry, key);
    grants_[key] = { owner, address, expiry, latest.value_or(Clock::time_point::max()), queued };
}

void GrantTable::erase(const std::string& key)
{
    const auto found = grants_.find(key);
    if (found == grants_.end())
        return;
    auto held = byAddress_.find(found->second.address);
    if (held != byAddress_.end()) {
        auto& keys = held->second;
        keys.erase(std::find(keys.begin(), keys.end(), key));
        if (keys.empty())
            byAddress_.erase(held);
    }
    byExpiry_.erase(found->second.queued);
    grants_.erase(found);
}

void GrantTable::dropExpired(Clock::time_point now)
{
    while (!byExpiry_.empty() && byExpiry_.begin()->first <= now)
        erase(byExpiry_.begin()->second);
}

void GrantTable::dropOwnersUnless(const std::function<bool(const std::string& owner)>& keep)
{
    std::vector<std::string> dropped;
    for (const auto& grant : grants_) {
        if (!keep(grant.second.owner))
            dropped.push_back(grant.first);
    }
    for (const auto& key : dropped)
        erase(key);
}

std::optional<std::string> GrantTable::take(const std::string& key, Clock::time_point now)
{
    dropExpired(now);
    const auto found = grants_.find(key);
    if (found == grants_.end())
        return std::nullopt;
    const auto owner = found->second.owner;
    const bool live = found->second.expiry > now;
    erase(key);
    return live ? std::optional<std::string>(owner) : std::nullopt;
}

std::optional<std::string> GrantTable::find(
    const std::string& key, Clock::time_point now, std::optional<Clock::time_point> renewUntil)
{
    dropExpired(now);
    const auto found = grants_.find(key);
    if (found == grants_.end() || found->second.expiry <= now)
        return std::nullopt;
    // Renewed in steps, so a busy session does not move in the index on every request.
    auto& grant = found->second;
    const auto renewed = renewUntil ? std::min(*renewUntil, grant.latest) : grant.expiry;
    if (renewed - grant.expiry > std::chrono::minutes(1)) {
        byExpiry_.erase(grant.queued);
        grant.expiry = renewed;
        grant.queued = byExpiry_.emplace(renewed, key);
    }
    return grant.owner;
}

bool GrantTable::contains(const std::string& key, Clock::time_point now)
{
    return find(key, now, std::nullopt).has_value();
}

AuthStore::AuthStore(Now now)
    : now_(std::move(now))
{
}

AuthStore::LoginForm AuthStore::openLoginForm(
    const std::vector<std::string>& offeredPortalCookies, const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    LoginForm form;
    for (const auto& offered : offeredPortalCookies) {
        if (portalCookies_.contains(offered, now)) {
            form.portalCookie = offered;
            break;
        }
    }
    if (form.portalCookie.empty())
        form.portalCookie = randomHex();
    portalCookies_.put(form.portalCookie, {}, address, now + portalCookieLifetime);
    form.loginTicket = "LT-" + randomHex();
    loginTickets_.put(form.loginTicket, form.portalCookie, address, now + loginTicketLifetime);
    return form;
}

bool AuthStore::redeemLoginTicket(
    const std::string& loginTicket, const std::vector<std::string>& portalCookies)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto boundCookie = loginTickets_.take(loginTicket, now_());
    return boundCookie
        && std::find(portalCookies.begin(), portalCookies.end(), *boundCookie)
        != portalCookies.end();
}

std::string AuthStore::issueSsoTicket(const std::string& user, const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    const auto ticket = randomHex();
    ssoTickets_.put(ticket, user, address, now + ssoTicketLifetime);
    return ticket;
}

std::optional<std::string> AuthStore::redeemSsoTicket(const std::vector<std::string>& tickets)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    for (const auto& ticket : tickets) {
        if (auto user = ssoTickets_.take(ticket, now))
            return user;
    }
    return std::nullopt;
}

std::string AuthStore::openSession(const std::string& user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    const auto sessionId = randomHex();
    sessions_.put(sessionId, user, user, now + sessionIdleLifetime, now + sessionLifetime);
    return sessionId;
}

std::optional<std::string> AuthStore::sessionUser(const std::vector<std::string>& sessionIds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    for (const auto& sessionId : sessionIds) {
        if (auto user = sessions_.find(sessionId, now, now + sessionIdleLifetime))
            return user;
    }
    return std::nullopt;
}

std::optional<std::string> AuthStore::closeSession(const std::vector<std::string>& sessionIds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    for (const auto& sessionId : sessionIds) {
        if (auto user = sessions_.take(sessionId, now))
            return user;
    }
    return std::nullopt;
}

void AuthStore::endSessionsUnless(const std::function<bool(const std::string& user)>& keep)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.dropOwnersUnless(keep);
    ssoTickets_.dropOwnersUnless(keep);
}

size_t AuthStore::sessionCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.dropExpired(now_());
    return sessions_.size();
}

AuthStore::Sizes AuthStore::sizes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Sizes sizes;
    for (const GrantTable* table : { &portalCookies_, &loginTickets_, &ssoTickets_, &sessions_ }) {
        sizes.tokens += table->size();
        sizes.queued += table->queued();
    }
    return sizes;
}

SignInGuard::SignInGuard(Now now)
    : now_(std::move(now))
{
}

std::chrono::seconds SignInGuard::waitBeforeTrying(
    const std::string& user, const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    auto wait = Clock::duration::zero();
    for (const auto& key : { pairKey(user, address), addressKey(address) }) {
        const auto found = failures_.find(key);
        if (found != failures_.end() && found->second.notBefore > now)
            wait = std::max(wait, found->second.notBefore - now);
    }
    return std::chrono::ceil<std::chrono::seconds>(wait);
}

std::string SignInGuard::pairKey(const std::string& user, const std::string& address)
{
    // An address holds no line break, so no other pair gives the same key.
    return "pair:" + address + '\n' + user;
}

std::string SignInGuard::addressKey(const std::string& address)
{
    return "address:" + address;
}

void SignInGuard::fail(const std::string& key, Clock::time_point now)
{
    auto& failures = failures_[key];
    ++failures.count;
    if (failures.count <= freeFailures)
        return;
    const int doublings = std::min(failures.count - freeFailures - 1, 6);
    failures.notBefore
        = now + std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), longestWait);
}

void SignInGuard::forgetStale(Clock::time_point now)
{
    if (failures_.size() < maxTracked)
        return;
    for (auto it = failures_.begin(); it != failures_.end();)
        it = it->second.notBefore + longestWait < now ? failures_.erase(it) : std::next(it);
}

void SignInGuard::recordFailure(const std::string& user, const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    forgetStale(now);
    fail(pairKey(user, address), now);
    fail(addressKey(address), now);
}

void SignInGuard::recordSuccess(const std::string& user, const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase(pairKey(user, address));
    failures_.erase(addressKey(address));
}

} // namespace zelbuildd
