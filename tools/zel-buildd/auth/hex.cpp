#include "auth/hex.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace zelbuildd {

namespace {

int hexDigitValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

} // namespace

std::string toHex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

std::optional<std::vector<unsigned char>> fromHex(const std::string& text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

std::vector<unsigned char> randomBytes(int byteCount)
{
    std::vector<unsigned char> bytes(static_cast<size_t>(byteCount));
    if (RAND_bytes(bytes.data(), byteCount) != 1) {
        std::fputs("zel-buildd: random generator failed\n", stderr);
        std::abort();
    }
    return bytes;
}

std::string randomHex(int byteCount)
{
    return toHex(randomBytes(byteCount));
}

} // namespace zelbuildd
