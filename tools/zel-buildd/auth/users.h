#pragma once

#include <map>
#include <string>
#include <vector>

namespace zelbuildd {

// Iteration count for new users-file lines; high enough to make offline guessing of a
// leaked file slow, low enough for a sign-in to stay well under a second.
constexpr int defaultPasswordIterations = 600000;
// Below this a leaked users file falls to guessing too fast; such lines are refused.
constexpr int minPasswordIterations = 100000;

// One users-file line `user:ITERATIONS:SALT_HEX:HASH_HEX` (PBKDF2-HMAC-SHA256, random
// 16-byte salt), without the line break.
std::string makeUserLine(const std::string& user, const std::string& password,
    int iterations = defaultPasswordIterations);

bool isValidUserName(const std::string& user);

// A locked line's hash field starts with this mark: the user stays in the file, with
// quota and projects, but no password is accepted.
constexpr char lockedMark = '!';

class UserTable
{
public:
    // Errors name the line number only: the lines hold password hashes. The file must be
    // readable and writable by its owner only.
    bool load(const std::string& path, std::string* error);
    bool verify(const std::string& user, const std::string& password) const;
    // Known and not locked: the user's sessions may go on.
    bool admits(const std::string& user) const;
    size_t size() const { return users_.size(); }
    std::vector<std::string> names() const;

private:
    struct Record
    {
        int iterations = 0;
        std::vector<unsigned char> salt;
        std::vector<unsigned char> hash;
        bool locked = false;
    };

    bool parseLine(const std::string& line, std::string* user, Record* record) const;
    static bool matches(const Record& record, const std::string& password);

    std::map<std::string, Record> users_;
    Record decoy_;
};

} // namespace zelbuildd
