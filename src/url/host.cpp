/*
 * Turns host text into its serialized form. parse_host sends bracketed input to the IPv6 parser
 * and opaque hosts to a forbidden-byte check plus percent-encoding. Everything else goes through
 * percent-decoding, lossy UTF-8 decoding and domain_to_ascii, and a domain whose last label looks
 * numeric must then parse as IPv4 or the host fails. Byte classes come from one constexpr table
 * with two flag bits.
 */
#include "url/host.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "url/encoding.hpp"

namespace orvi::url::detail {
namespace {

enum : std::uint8_t { kForbiddenHost = 1, kForbiddenDomain = 2 };

// Every forbidden host byte is also a forbidden domain byte; the domain set adds the C0 controls,
// '%' and DEL.
constexpr std::array<std::uint8_t, 256> make_forbidden_table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : {'\0', '\t', '\n', '\r', ' ', '#', '/', ':', '<', '>', '?', '@', '[', '\\', ']', '^', '|'})
        t[c] = kForbiddenHost | kForbiddenDomain;
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] |= kForbiddenDomain;
    t['%'] |= kForbiddenDomain;
    t[0x7F] |= kForbiddenDomain;
    return t;
}

constexpr auto kForbidden = make_forbidden_table();

bool is_forbidden_host_byte(unsigned char c) { return kForbidden[c] & kForbiddenHost; }
bool is_forbidden_domain_byte(unsigned char c) { return kForbidden[c] & kForbiddenDomain; }

// Lower-cases only the bytes just appended, leaving what out already held untouched.
void append_lower(std::string& out, std::string_view s) {
    const std::size_t start = out.size();
    out.append(s);
    for (std::size_t i = start; i < out.size(); ++i)
        out[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(out[i])));
}

// ---- IPv4 -----------------------------------------------------------------------------

// Values above this are all equally invalid; saturating keeps huge inputs from wrapping.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hex or "0" octal. Returns false on failure.
bool parse_ipv4_number(std::string_view in, std::uint64_t& value) {
    // Empty text is not a number, so an empty dotted part makes parse_ipv4 fail.
    if (in.empty()) return false;
    unsigned radix = 10;
    // A bare "0x" leaves nothing after the prefix and parses as 0; "0" alone stays decimal because
    // the octal prefix needs a second byte.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    value = 0;
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit;
        if (radix == 16) {
            const int h = hex_value(c);
            if (h < 0) return false;
            digit = static_cast<unsigned>(h);
        } else {
            if (!is_ascii_digit(c)) return false;
            digit = c - '0';
            // In octal, digits 8 and 9 fail here, so "08" is no number at all.
            if (digit >= radix) return false;
        }
        value = value * radix + digit;
        // A saturated value exceeds every limit parse_ipv4 checks (at most 2^32), so it still
        // fails there.
        if (value > kSaturated) value = kSaturated;
    }
    return true;
}

// Looks at the last label, ignoring one trailing empty label.
bool ends_in_a_number(std::string_view in) {
    std::string_view s = in;
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    const auto dot = s.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    // A label of decimal digits counts without parsing, so "1.2.3.4.5" counts as numeric here and
    // then fails in parse_ipv4 on its fifth part.
    if (!last.empty()) {
        bool digits = true;
        for (char ch : last)
            if (!is_ascii_digit(static_cast<unsigned char>(ch))) digits = false;
        if (digits) return true;
    }
    // Hex and octal spellings such as "0x1f" also count; "0x1g" does not, so that domain stays a
    // name.
    std::uint64_t ignored;
    return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view in, std::uint32_t& address) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::string_view s = in;
    // A single trailing dot is allowed ("1.2.3.4.").
    if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const auto part = s.substr(start, dot == std::string_view::npos ? s.size() - start : dot - start);
        // A fifth part fails before it is parsed.
        if (count == 4) return false;
        if (!parse_ipv4_number(part, numbers[count])) return false;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return false;
    // The last number fills every byte the earlier parts leave: with three parts it must be below
    // 2^16.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) return false;
    std::uint64_t v = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
    address = static_cast<std::uint32_t>(v);
    return true;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
    // Most significant byte first.
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out.push_back('.');
    }
}

// ---- IPv6 -----------------------------------------------------------------------------

bool parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& address) {
    // Pieces left unwritten stay zero, which is what fills the gap of a "::".
    address.fill(0);
    const std::size_t n = in.size();
    auto at = [&](std::size_t p) -> int { return p < n ? static_cast<unsigned char>(in[p]) : -1; };
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // A leading ':' is accepted only as "::"; it uses one piece slot, and compress records the
    // index where the pieces after it begin.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return false;
        if (at(p) == ':') {
            if (compress != -1) return false;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits per piece; a fifth leaves a hex byte at p, which none of the
        // branches below accepts.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return false;
            // Rewinds over the hex digits just read, since they are the start of the first
            // dotted-decimal number.
            p -= static_cast<std::size_t>(length);
            // The embedded IPv4 address fills two pieces, so it may start no later than piece 6.
            if (piece > 6) return false;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return false;
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return false;
                while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
                    const int number = at(p) - '0';
                    // A number that begins with 0 may have no further digits, so "01" fails.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return false;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return false;
                    ++p;
                }
                // Two numbers make one piece: "1.2" gives 0x0102.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return false;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A ':' that ends the input fails, while a second ':' in a row is left for the loop's
            // compress branch.
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // The pieces written after "::" are swapped to the end. For "1::2", compress is 2 and piece
    // ends at 3, so the single piece at index 2 moves to index 7, giving 1, six zeros, then 2.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return false;
    }
    return true;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1;
    // best starts at 1 so that a lone zero piece is never compressed, and the strict > keeps the
    // first of equally long runs.
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        // The ':' written after the previous piece supplies one colon of "::", except at index 0.
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        // Each piece is written in lowercase hex without leading zeros, with at least one digit.
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 0xF;
            if (d != 0 || started || shift == 0) {
                out.push_back(hex[d]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
}

// ---- opaque hosts ---------------------------------------------------------------------

bool parse_opaque_host(std::string_view in, std::string& out) {
    for (char ch : in)
        if (is_forbidden_host_byte(static_cast<unsigned char>(ch))) return false;
    // Bytes 0x7F and above are in every encode set, so non-ASCII bytes are percent-encoded along
    // with the C0 controls.
    append_encoded(out, in, kC0Control);
    return true;
}

// Full stop and the three other code points that UTS #46 maps to it.
std::size_t label_separator_length(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    if (s[i] == '.') return 1;
    if (i + 2 < s.size()) {
        const auto a = static_cast<unsigned char>(s[i]);
        const auto b = static_cast<unsigned char>(s[i + 1]);
        const auto c = static_cast<unsigned char>(s[i + 2]);
        if ((a == 0xE3 && b == 0x80 && c == 0x82) ||  // U+3002
            (a == 0xEF && b == 0xBC && c == 0x8E) ||  // U+FF0E
            (a == 0xEF && b == 0xBD && c == 0xA1))    // U+FF61
            return 3;
    }
    return 0;
}

bool label_to_ascii(std::string_view label, std::string& out) {
    bool ascii = true;
    for (char ch : label)
        if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
    // ASCII labels skip IDNA and are only lower-cased; an empty label appends nothing and
    // succeeds.
    if (ascii) {
        append_lower(out, label);
        return true;
    }
    // Non-transitional processing; STD3 rules stay off, so the forbidden code point check
    // afterwards decides about ASCII punctuation.
    const std::string z(label);
    char* result = nullptr;
    // z is a NUL-terminated copy for the C library; domain_to_ascii has already rejected any NUL
    // byte.
    const int rc = idn2_to_ascii_8z(z.c_str(), &result, IDN2_NONTRANSITIONAL);
    // The result buffer is freed on both paths, including when an error code comes with a buffer.
    if (rc != IDN2_OK || !result) {
        if (result) idn2_free(result);
        return false;
    }
    out += result;
    idn2_free(result);
    return true;
}

}  // namespace

bool domain_to_ascii(std::string_view domain, std::string& out) {
    bool ascii = true;
    for (char ch : domain) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) ascii = false;
        // No mapping turns an ASCII forbidden byte into something allowed, so these fail
        // now (and a NUL never reaches the C library).
        else if (is_forbidden_domain_byte(c)) return false;
    }
    const std::size_t start = out.size();
    if (ascii) {
        // An ASCII domain is only lower-cased, A-labels included: they are taken as
        // written, not checked by decoding.
        append_lower(out, domain);
    } else {
        // Label by label, so that ASCII labels get the same treatment as in an ASCII
        // domain and only labels with other code points go through UTS #46 processing.
        std::size_t label_start = 0;
        std::size_t i = 0;
        while (true) {
            const std::size_t sep_len = label_separator_length(domain, i);
            // A byte that is not a separator extends the current label; a separator or the end of
            // input closes it.
            if (i < domain.size() && sep_len == 0) {
                ++i;
                continue;
            }
            if (!label_to_ascii(domain.substr(label_start, i - label_start), out)) return false;
            if (i >= domain.size()) break;
            // Each of the four separators is written as '.', so "a" followed by U+3002 and "b"
            // becomes "a.b".
            out.push_back('.');
            i += sep_len;
            label_start = i;
        }
    }
    // An empty result, as from an empty domain, fails.
    if (out.size() == start) return false;
    // Checked again on the output, because IDNA runs without STD3 rules and its output has not
    // been screened.
    for (std::size_t i = start; i < out.size(); ++i)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(out[i]))) return false;
    return true;
}

bool parse_host(std::string_view input, bool is_opaque, std::string& out) {
    // On every failure path out is left unchanged: the IPv6, opaque and IPv4 branches write only
    // after their checks pass, and the domain result is built in a local string.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return false;
        std::array<std::uint16_t, 8> address;
        if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
        out.push_back('[');
        serialize_ipv6(address, out);
        out.push_back(']');
        return true;
    }
    if (is_opaque) return parse_opaque_host(input, out);

    std::string decoded;
    std::string_view domain = input;
    // Decoding happens only when a '%' is present; an escape such as "%2F" becomes '/', which
    // domain_to_ascii then rejects.
    if (input.find('%') != std::string_view::npos) {
        std::string bytes;
        append_percent_decoded(bytes, input);
        append_utf8_lossy(decoded, bytes);
        domain = decoded;
    }
    std::string ascii;
    if (!domain_to_ascii(domain, ascii)) return false;
    if (ends_in_a_number(ascii)) {
        std::uint32_t address;
        if (!parse_ipv4(ascii, address)) return false;
        serialize_ipv4(address, out);
        return true;
    }
    out += ascii;
    return true;
}

}  // namespace orvi::url::detail
