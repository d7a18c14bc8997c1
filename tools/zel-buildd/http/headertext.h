#pragma once

#include <string>

namespace zelbuildd {

// Header names compare without case; values lose the blanks and tabs around them.
std::string lowerCase(std::string text);
std::string trimmed(const std::string& text);

} // namespace zelbuildd
