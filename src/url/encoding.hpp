#pragma once
// Byte-level helpers shared by the URL parser and the form-urlencoded parser: the
// percent-encode sets, percent-decoding, and lossy UTF-8 decoding.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvi::url::detail {

// One bit per percent-encode set; each set is a superset of the previous one except
// where noted, but every set is spelled out in the table so lookups are a single AND.
enum EncodeSet : std::uint8_t {
    kC0Control = 1 << 0,
    kFragment = 1 << 1,
    kQuery = 1 << 2,
    kSpecialQuery = 1 << 3,
    kPath = 1 << 4,
    kUserinfo = 1 << 5,
    kComponent = 1 << 6,
    kFormUrlencoded = 1 << 7,
};

struct EncodeTable {
    std::uint8_t bits[256];
};

constexpr EncodeTable make_encode_table() {
    EncodeTable t{};
    auto add = [&t](unsigned char c, std::uint8_t sets) { t.bits[c] |= sets; };
    constexpr std::uint8_t all = 0xFF;
    for (int c = 0; c < 0x20; ++c) add(static_cast<unsigned char>(c), all);
    for (int c = 0x7F; c < 0x100; ++c) add(static_cast<unsigned char>(c), all);
    // fragment: C0 control set plus space " < > `
    constexpr std::uint8_t from_fragment = all & ~kC0Control;
    for (unsigned char c : {' ', '"', '<', '>'}) add(c, from_fragment);
    add('`', kFragment | kPath | kUserinfo | kComponent | kFormUrlencoded);
    // query: C0 control set plus space " # < >
    add('#', kQuery | kSpecialQuery | kPath | kUserinfo | kComponent | kFormUrlencoded);
    // special-query adds '
    add('\'', kSpecialQuery | kFormUrlencoded);
    // path: query set plus ? ^ ` { }
    constexpr std::uint8_t from_path = kPath | kUserinfo | kComponent | kFormUrlencoded;
    for (unsigned char c : {'?', '^', '{', '}'}) add(c, from_path);
    // userinfo: path set plus / : ; = @ [ \ ] |
    constexpr std::uint8_t from_userinfo = kUserinfo | kComponent | kFormUrlencoded;
    for (unsigned char c : {'/', ':', ';', '=', '@', '[', '\\', ']', '|'}) add(c, from_userinfo);
    // component: userinfo set plus $ % & + ,
    constexpr std::uint8_t from_component = kComponent | kFormUrlencoded;
    for (unsigned char c : {'$', '%', '&', '+', ','}) add(c, from_component);
    // form-urlencoded: component set plus ! ' ( ) ~
    for (unsigned char c : {'!', '(', ')', '~'}) add(c, kFormUrlencoded);
    return t;
}

inline constexpr EncodeTable kEncodeTable = make_encode_table();

inline bool in_set(unsigned char c, EncodeSet set) { return (kEncodeTable.bits[c] & set) != 0; }

inline void append_percent_encoded_byte(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const char enc[3] = {'%', hex[c >> 4], hex[c & 0xF]};
    out.append(enc, 3);
}

// Appends c, percent-encoded when it is in set. Bytes of multi-byte UTF-8 sequences are
// all >= 0x80 and so always encoded, which gives the same result as encoding the code
// point's UTF-8 form.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set))
        append_percent_encoded_byte(out, c);
    else
        out.push_back(static_cast<char>(c));
}

inline void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
    std::size_t run = 0;  // copy runs of unencoded bytes in one append
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (in_set(c, set)) {
            out.append(s.data() + run, i - run);
            append_percent_encoded_byte(out, c);
            run = i + 1;
        }
    }
    out.append(s.data() + run, s.size() - run);
}

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(unsigned char c) { return hex_value(c) >= 0; }
inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
}

// Percent-decoding of bytes: "%" followed by two hex digits becomes that byte; anything
// else, including a stray "%", is kept. When plus_as_space, "+" becomes a space first.
void append_percent_decoded(std::string& out, std::string_view in, bool plus_as_space = false);

// True when bytes are well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8 the way the Encoding Standard's decoder does, replacing each
// maximal invalid subsequence with U+FFFD, and appends the valid UTF-8 result.
void append_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace orvi::url::detail
