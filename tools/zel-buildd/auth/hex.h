#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelbuildd {

std::string toHex(const std::vector<unsigned char>& bytes);
std::optional<std::vector<unsigned char>> fromHex(const std::string& text);

// Hex text of `byteCount` bytes from OpenSSL's CSPRNG; aborts rather than hand out a
// predictable ticket when the generator fails.
std::string randomHex(int byteCount = 16);
std::vector<unsigned char> randomBytes(int byteCount);

} // namespace zelbuildd
