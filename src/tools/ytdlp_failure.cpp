/*
 * Turns yt-dlp's standard error into one line for the user. The bytes are decoded with
 * runtime::utf8_lossy, the first line mentioning "ERROR" is picked, Unicode white space is
 * trimmed, back-to-back "ERROR:" prefixes are stripped, and the rest is cut to 200 code points.
 * The UTF-8 helpers step by lead bytes and assume valid text.
 */
#include "tools/ytdlp_failure.hpp"

#include "runtime/text.hpp"

#include <cstddef>
#include <cstdint>

namespace orvi::tools {

namespace {

constexpr std::string_view FALLBACK_DETAIL = "yt-dlp couldn't download this video";
constexpr std::string_view ERROR_PREFIX = "ERROR:";
constexpr std::size_t DETAIL_LIMIT = 200;

// Length of the UTF-8 sequence that starts with this lead byte (the text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
    // 0xC0–0xDF start two-byte sequences, 0xE0–0xEF three, 0xF0 and above four.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 1: return b(0);
        // Example: "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9.
        case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                   (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    // NEL (0x85) and no-break space (0xA0) take two bytes in UTF-8, so only decoded characters can
    // be matched here.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    // Leading: walk forward by whole characters.
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
        // Decoding whole characters lets a three-byte U+3000 count as one white-space character.
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    s.remove_prefix(begin);
    // Trailing: step back over continuation bytes to each character's lead byte.
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_at(s, start, end - start))) break;
        end = start;
    }
    return s.substr(0, end);
}

// The first `limit` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t limit) {
    std::size_t i = 0;
    // The limit counts code points, not bytes, and the loop stops at the end of the text.
    for (std::size_t n = 0; n < limit && i < s.size(); ++n)
        i += sequence_length(static_cast<unsigned char>(s[i]));
    return s.substr(0, i);
}

}  // namespace

std::string describe_ytdlp_failure(std::string_view stderr_bytes) {
    const std::string text = runtime::utf8_lossy(stderr_bytes);
    std::string_view view(text);

    // With no matching line the fallback stays, and trimming leaves it unchanged.
    std::string_view detail = FALLBACK_DETAIL;
    while (true) {
        std::size_t nl = view.find('\n');
        std::string_view line = view.substr(0, nl);
        // A last line with no line feed keeps its "\r", which trim removes later as white space.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Case-sensitive, anywhere in the line: "WARNING: ERROR happened" also matches.
        if (line.find("ERROR") != std::string_view::npos) {
            detail = line;
            break;
        }
        if (nl == std::string_view::npos) break;
        view.remove_prefix(nl + 1);
    }

    // Trimming first stops leading blanks from hiding the prefix; the loop then strips only
    // back-to-back "ERROR:" prefixes, and the second trim drops the space they leave.
    detail = trim(detail);
    while (detail.starts_with(ERROR_PREFIX)) detail.remove_prefix(ERROR_PREFIX.size());
    detail = trim(detail);
    // Cut after trimming, so the 200 characters are the message's own text.
    detail = first_chars(detail, DETAIL_LIMIT);

    std::string message = "YouTube download failed: ";
    message.append(detail);
    return message;
}

}  // namespace orvi::tools
