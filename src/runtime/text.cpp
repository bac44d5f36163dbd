#include "runtime/text.hpp"

#include <cstdint>
#include <cstring>

namespace orvi::runtime {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length of the well-formed sequence starting at s[i], or 0 when there is none; on 0,
// `consumed` is the maximal subpart that one U+FFFD replaces.
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i,
                            std::size_t& consumed) {
    const unsigned char c = s[i];
    // Expected length and the allowed range of the second byte (Unicode Table 3-7).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    consumed = 1;
    if (len == 0) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const std::size_t j = i + k;
        const unsigned char lower = k == 1 ? lo : 0x80;
        const unsigned char upper = k == 1 ? hi : 0xBF;
        if (j >= n || s[j] < lower || s[j] > upper) return 0;
        consumed = k + 1;
    }
    return len;
}

// Skips ASCII eight bytes at a time; pages are mostly ASCII.
std::size_t skip_ascii(const unsigned char* s, std::size_t n, std::size_t i) {
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0, consumed = 0;
    while ((i = skip_ascii(s, n, i)) < n) {
        const std::size_t len = sequence_length(s, n, i, consumed);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

namespace {

// Decodes `bytes`, whose first `known_valid` bytes are already known to be valid UTF-8.
std::string lossy_after(std::string_view bytes, std::size_t known_valid) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    out.append(bytes.substr(0, known_valid));
    std::size_t i = known_valid;
    while (i < n) {
        // Valid runs are copied whole; only the bad sequences between them are looked at here.
        const std::size_t valid = utf8_valid_prefix(bytes.substr(i));
        out.append(bytes.substr(i, valid));
        i += valid;
        if (i == n) break;
        std::size_t consumed = 0;
        sequence_length(s, n, i, consumed);
        out += REPLACEMENT;  // the maximal subpart consumed so far becomes one U+FFFD
        i += consumed;
    }
    return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return lossy_after(bytes, 0); }

std::string utf8_lossy(std::string&& bytes) {
    const std::size_t valid = utf8_valid_prefix(bytes);
    if (valid == bytes.size()) return std::move(bytes);
    return lossy_after(bytes, valid);
}

}  // namespace orvi::runtime
