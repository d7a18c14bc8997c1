#pragma once

#include <string>
#include <vector>

namespace zelbuildd {

// The portal's cookie, bound to the login tickets of its forms.
constexpr char portalCookieName[] = "ZELPORTAL";
// The single-use ticket a good password earns, exchanged at /signin.
constexpr char ssoCookieName[] = "ZELSSO";
// The session every service endpoint asks for.
constexpr char sessionCookieName[] = "ZELSESSION";

// Every value of cookie `name` found in the given Cookie header values. Clients may echo
// a whole Set-Cookie line (`ZELSESSION=abc; Path=/`), so the headers are read as loose
// `;`-separated name=value pairs with blanks trimmed; attribute pairs simply never match.
std::vector<std::string> cookieValues(
    const std::vector<std::string>& cookieHeaders, const std::string& name);

} // namespace zelbuildd
