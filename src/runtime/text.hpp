#pragma once
#include <string>
#include <string_view>

namespace orvi::runtime {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD (the
// WHATWG "decode" behaviour), and returns valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvi::runtime
