#include "auth/users.h"

#include "auth/hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace zelbuildd {

namespace {

constexpr int saltBytes = 16;
constexpr size_t hashBytes = 32;
constexpr int maxIterations = 100000000;

std::vector<unsigned char> pbkdf2(
    const std::string& password, const std::vector<unsigned char>& salt, int iterations)
{
    std::vector<unsigned char> hash(hashBytes);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(hash.size()),
        hash.data());
    return hash;
}

std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ':'))
        fields.push_back(field);
    return fields;
}

bool parseIterations(const std::string& text, int* iterations)
{
    if (text.empty() || text.size() > 9
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *iterations = std::stoi(text);
    return *iterations >= 1 && *iterations <= maxIterations;
}

// Whether a user other than the owner can read or change the file: its mode lets them and
// every folder above it lets them through (a file in a private folder is private).
bool othersCanReach(const std::string& path, const struct stat& file)
{
    if ((file.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return false;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return true;
    std::string folder = resolved;
    std::free(resolved);
    while (folder.size() > 1) {
        folder = folder.substr(0, std::max<size_t>(folder.rfind('/'), 1));
        struct stat status
        {
        };
        if (::stat(folder.c_str(), &status) != 0)
            return true;
        if ((status.st_mode & (S_IXGRP | S_IXOTH)) == 0)
            return false;
    }
    return true;
}

bool isIgnorableLine(const std::string& line)
{
    const auto firstText = line.find_first_not_of(" \t");
    return firstText == std::string::npos || line[firstText] == '#';
}

} // namespace

std::string makeUserLine(const std::string& user, const std::string& password, int iterations)
{
    const auto salt = randomBytes(saltBytes);
    return user + ':' + std::to_string(iterations) + ':' + toHex(salt) + ':'
        + toHex(pbkdf2(password, salt, iterations));
}

bool isValidUserName(const std::string& user)
{
    return !user.empty() && std::none_of(user.begin(), user.end(), [](unsigned char c) {
        return c == ':' || c <= ' ' || c == 0x7f;
    });
}

bool UserTable::load(const std::string& path, std::string* error)
{
    std::ifstream file(path);
    struct stat status
    {
    };
    if (!file || ::stat(path.c_str(), &status) != 0) {
        *error = "cannot read the users file";
        return false;
    }
    if (othersCanReach(path, status)) {
        *error = "the users file must be readable by its owner only (chmod 600 " + path + ")";
        return false;
    }
    users_.clear();
    std::string line;
    for (int lineNumber = 1; std::getline(file, line); ++lineNumber) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (isIgnorableLine(line))
            continue;
        std::string user;
        Record record;
        if (!parseLine(line, &user, &record) || users_.count(user)) {
            *error = "users file line " + std::to_string(lineNumber)
                + " is not a unique user:ITERATIONS:SALT_HEX:HASH_HEX entry";
            return false;
        }
        if (record.iterations < minPasswordIterations) {
            *error = "users file line " + std::to_string(lineNumber)
                + " uses fewer than the minimum of " + std::to_string(minPasswordIterations / 1000)
                + " thousand iterations; make it again with --hash-password";
            return false;
        }
        users_.emplace(user, std::move(record));
    }
    if (users_.empty()) {
        *error = "the users file names no user";
        return false;
    }
    // Unknown names are checked against a decoy as costly as the dearest real entry, so the
    // reply time does not tell which names exist.
    const auto dearest = std::max_element(users_.begin(), users_.end(),
        [](const auto& a, const auto& b) { return a.second.iterations < b.second.iterations; });
    decoy_ = dearest->second;
    decoy_.salt = randomBytes(saltBytes);
    return true;
}

bool UserTable::parseLine(const std::string& line, std::string* user, Record* record) const
{
    const auto fields = splitFields(line);
    if (fields.size() != 4 || !isValidUserName(fields[0])
        || !parseIterations(fields[1], &record->iterations))
        return false;
    record->locked = !fields[3].empty() && fields[3].front() == lockedMark;
    auto salt = fromHex(fields[2]);
    auto hash = fromHex(fields[3].substr(record->locked ? 1 : 0));
    if (!salt || salt->empty() || !hash || hash->size() != hashBytes)
        return false;
    *user = fields[0];
    record->salt = std::move(*salt);
    record->hash = std::move(*hash);
    return true;
}

bool UserTable::verify(const std::string& user, const std::string& password) const
{
    const auto found = users_.find(user);
    if (found == users_.end()) {
        matches(decoy_, password);
        return false;
    }
    // Checked all the same, so the reply time does not tell a locked user from another.
    return matches(found->second, password) && !found->second.locked;
}

std::vector<std::string> UserTable::names() const
{
    std::vector<std::string> names;
    for (const auto& user : users_)
        names.push_back(user.first);
    return names;
}

bool UserTable::admits(const std::string& user) const
{
    const auto found = users_.find(user);
    return found != users_.end() && !found->second.locked;
}

bool UserTable::matches(const Record& record, const std::string& password)
{
    if (record.hash.size() != hashBytes)
        return false;
    const auto candidate = pbkdf2(password, record.salt, record.iterations);
    return CRYPTO_memcmp(candidate.data(), record.hash.data(), hashBytes) == 0;
}

} // namespace zelbuildd
