#include "web/webpages.h"

#include "auth/hex.h"
#include "http/headertext.h"

#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>

// Resources of a static library are registered by hand, outside any namespace.
static void registerWebResources()
{
    Q_INIT_RESOURCE(web);
}

namespace zelbuildd {

namespace {

// Scripts and styles of this service only (no inline ones, so text that slipped into a page
// as markup could not run), requests to this service only, no frames around the page.
constexpr char pagePolicy[] = "default-src 'none'; script-src 'self'; style-src 'self'; "
                              "img-src 'self'; connect-src 'self'; form-action 'self'; "
                              "base-uri 'none'; frame-ancestors 'none'";

constexpr char pageFrame[] = ":/web/page.html";

// A page: its main part, set in the frame with its own title and script.
struct Page
{
    const char* path;
    const char* mainPart;
    const char* title;
    const char* script;
};

const Page pages[] = {
    { "/", ":/web/list.html", "Your builds", "/web/list.js" },
    { "/build", ":/web/build.html", "Build", "/web/build.js" },
};

// What the pages load, the same for everybody.
struct Asset
{
    const char* path;
    const char* file;
    const char* contentType;
};

const Asset assets[] = {
    { "/web/style.css", ":/web/style.css", "text/css; charset=utf-8" },
    { "/web/common.js", ":/web/common.js", "text/javascript; charset=utf-8" },
    { "/web/list.js", ":/web/list.js", "text/javascript; charset=utf-8" },
    { "/web/build.js", ":/web/build.js", "text/javascript; charset=utf-8" },
    { "/web/icon.svg", ":/web/icon.svg", "image/svg+xml" },
};

template <typename Entry, size_t count>
const Entry* findEntry(const Entry (&table)[count], const std::string& path)
{
    const auto found = std::find_if(
        std::begin(table), std::end(table), [&](const Entry& entry) { return path == entry.path; });
    return found == std::end(table) ? nullptr : found;
}

std::optional<std::string> readResource(const char* name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll().toStdString();
}

std::string htmlEscaped(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Fills in the first `placeholder`; later ones never see what an earlier one wrote.
void fillIn(std::string* page, const std::string& placeholder, const std::string& text)
{
    const auto at = page->find(placeholder);
    if (at != std::string::npos)
        page->replace(at, placeholder.size(), text);
}

void addPageHeaders(HttpReply* reply)
{
    reply->headers.emplace_back("Content-Security-Policy", pagePolicy);
    reply->headers.emplace_back("X-Frame-Options", "DENY");
    reply->headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply->headers.emplace_back("Referrer-Policy", "no-referrer");
    // A page holds its session's token.
    reply->headers.emplace_back("Cache-Control", "no-store");
}

} // namespace

WebPages::WebPages()
    : key_(randomBytes(32))
{
    registerWebResources();
}

const std::vector<std::string>& WebPages::paths()
{
    static const std::vector<std::string> list = [] {
        std::vector<std::string> paths;
        for (const auto& page : pages)
            paths.emplace_back(page.path);
        for (const auto& asset : assets)
            paths.emplace_back(asset.path);
        return paths;
    }();
    return list;
}

bool WebPages::isPage(const std::string& path)
{
    return findEntry(pages, path) != nullptr;
}

HttpReply WebPages::reply(
    const std::string& path, const std::string& token, const std::string& user) const
{
    HttpReply reply;
    if (const auto* page = findEntry(pages, path)) {
        const auto frame = readResource(pageFrame);
        const auto mainPart = readResource(page->mainPart);
        if (!frame || !mainPart)
            return errorReply(404, "not found");
        reply.contentType = "text/html; charset=utf-8";
        reply.body = *frame;
        fillIn(&reply.body, "@PAGE_MAIN@", *mainPart);
        fillIn(&reply.body, "@PAGE_TITLE@", page->title);
        fillIn(&reply.body, "@PAGE_SCRIPT@", page->script);
        fillIn(&reply.body, "@PAGE_TOKEN@", htmlEscaped(token));
        fillIn(&reply.body, "@PAGE_USER@", htmlEscaped(user));
    } else if (const auto* asset = findEntry(assets, path)) {
        const auto body = readResource(asset->file);
        if (!body)
            return errorReply(404, "not found");
        reply.contentType = asset->contentType;
        reply.body = *body;
    } else {
        return errorReply(404, "not found");
    }
    addPageHeaders(&reply);
    return reply;
}

std::string WebPages::token(const std::string& sessionId) const
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
        reinterpret_cast<const unsigned char*>(sessionId.data()), sessionId.size(), digest, &size);
    return toHex(std::vector<unsigned char>(digest, digest + size));
}

bool WebPages::tokenMatches(const std::string& sessionId, const std::string& token) const
{
    const auto expected = this->token(sessionId);
    return token.size() == expected.size()
        && CRYPTO_memcmp(token.data(), expected.data(), expected.size()) == 0;
}

HttpReply redirectReply(const std::string& location)
{
    HttpReply reply;
    reply.status = 303;
    reply.headers.emplace_back("Location", location);
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

bool isPageNavigation(const HttpRequest& request)
{
    const auto modes = request.headerValues("sec-fetch-mode");
    if (!modes.empty())
        return lowerCase(trimmed(modes.front())) == "navigate";
    return lowerCase(request.header("accept")).find("text/html") != std::string::npos;
}

} // namespace zelbuildd
