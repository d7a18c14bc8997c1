#include "authstore.h"

#include "hex.h"

namespace zelbuildd {

AuthStore::AuthStore(Now now)
    : now_(std::move(now))
{
}

void AuthStore::dropExpired(Grants* grants, Clock::time_point now) const
{
    for (auto it = grants->begin(); it != grants->end();)
        it = it->second.expiry <= now ? grants->erase(it) : std::next(it);
}

std::optional<std::string> AuthStore::takeFresh(
    Grants* grants, const std::vector<std::string>& keys)
{
    const auto now = now_();
    for (const auto& key : keys) {
        const auto found = grants->find(key);
        if (found == grants->end())
            continue;
        const Grant grant = found->second;
        grants->erase(found);
        if (grant.expiry > now)
            return grant.owner;
    }
    return std::nullopt;
}

AuthStore::LoginForm AuthStore::openLoginForm(const std::vector<std::string>& offeredPortalCookies)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    dropExpired(&portalCookies_, now);
    dropExpired(&loginTickets_, now);

    LoginForm form;
    for (const auto& offered : offeredPortalCookies) {
        if (portalCookies_.count(offered)) {
            form.portalCookie = offered;
            break;
        }
    }
    if (form.portalCookie.empty())
        form.portalCookie = randomHex();
    portalCookies_[form.portalCookie] = { {}, now + portalCookieLifetime };
    form.loginTicket = "LT-" + randomHex();
    loginTickets_[form.loginTicket] = { form.portalCookie, now + loginTicketLifetime };
    return form;
}

bool AuthStore::redeemLoginTicket(
    const std::string& loginTicket, const std::vector<std::string>& portalCookies)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto boundCookie = takeFresh(&loginTickets_, { loginTicket });
    if (!boundCookie)
        return false;
    for (const auto& cookie : portalCookies) {
        if (cookie == *boundCookie)
            return true;
    }
    return false;
}

std::string AuthStore::issueSsoTicket(const std::string& user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    dropExpired(&ssoTickets_, now);
    const auto ticket = randomHex();
    ssoTickets_[ticket] = { user, now + ssoTicketLifetime };
    return ticket;
}

std::optional<std::string> AuthStore::redeemSsoTicket(const std::vector<std::string>& tickets)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return takeFresh(&ssoTickets_, tickets);
}

std::string AuthStore::openSession(const std::string& user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    dropExpired(&sessions_, now);
    const auto sessionId = randomHex();
    sessions_[sessionId] = { user, now + sessionIdleLifetime };
    return sessionId;
}

std::optional<std::string> AuthStore::sessionUser(const std::vector<std::string>& sessionIds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    for (const auto& sessionId : sessionIds) {
        const auto found = sessions_.find(sessionId);
        if (found == sessions_.end() || found->second.expiry <= now)
            continue;
        found->second.expiry = now + sessionIdleLifetime;
        return found->second.owner;
    }
    return std::nullopt;
}

} // namespace zelbuildd
