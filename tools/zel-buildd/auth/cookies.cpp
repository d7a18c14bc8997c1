#include "auth/cookies.h"

namespace zelbuildd {

namespace {

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

void collectValues(
    const std::string& header, const std::string& name, std::vector<std::string>* values)
{
    size_t start = 0;
    while (start <= header.size()) {
        auto end = header.find(';', start);
        if (end == std::string::npos)
            end = header.size();
        const auto pair = header.substr(start, end - start);
        const auto equals = pair.find('=');
        if (equals != std::string::npos && trimmed(pair.substr(0, equals)) == name) {
            const auto value = trimmed(pair.substr(equals + 1));
            if (!value.empty())
                values->push_back(value);
        }
        start = end + 1;
    }
}

} // namespace

std::vector<std::string> cookieValues(
    const std::vector<std::string>& cookieHeaders, const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& header : cookieHeaders)
        collectValues(header, name, &values);
    return values;
}

} // namespace zelbuildd
