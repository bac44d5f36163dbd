#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace orvi::runtime {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD (the
// WHATWG "decode" behaviour), and returns valid UTF-8.
std::string utf8_lossy(std::string_view bytes);
// The same, reusing the buffer when the bytes are already valid (the usual case for a page).
std::string utf8_lossy(std::string&& bytes);

// The length of the leading part of `bytes` that is valid UTF-8.
std::size_t utf8_valid_prefix(std::string_view bytes);

}  // namespace orvi::runtime
