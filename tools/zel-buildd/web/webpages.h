#pragma once

#include "http/httpfront.h"

#include <string>
#include <vector>

namespace zelbuildd {

// The pages a person reads in a browser: the list of their builds and one build's page,
// with the style sheet, scripts and icon they load, all compiled into the program. Every
// reply carries a policy that lets a page run only these scripts and styles, talk only to
// this service and never show inside a frame.
class WebPages
{
public:
    WebPages();

    // The paths served: the two pages and what they load.
    static const std::vector<std::string>& paths();
    static bool isPage(const std::string& path);

    // The resource at `path`, a page with the session's `token` and `user` written into it;
    // 404 for an unknown path.
    HttpReply reply(
        const std::string& path, const std::string& token, const std::string& user) const;
    // What a page of the session `sessionId` sends with each state change. Keyed by a
    // secret of this process, so it tells nothing about the session id, and a page of
    // another site, which cannot read our pages, cannot know it.
    std::string token(const std::string& sessionId) const;
    bool tokenMatches(const std::string& sessionId, const std::string& token) const;

private:
    std::vector<unsigned char> key_;
};

// 303 to `location`: the browser loads it with GET.
HttpReply redirectReply(const std::string& location);

// A browser loading a document (a link, the address bar, a form), not a script or a client
// of the API. Browsers send Sec-Fetch-Mode to secure and loopback origins, and ask for
// HTML on every navigation.
bool isPageNavigation(const HttpRequest& request);

} // namespace zelbuildd
