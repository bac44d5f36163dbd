/*
 * Decodes percent-escapes and UTF-8 for the URL code. Percent-decoding copies bytes and turns each
 * valid "%XY" escape into its byte. Both UTF-8 entry points skip a leading ASCII run, then hand
 * the rest to one shared decoder that either only reports errors or re-encodes every code point it
 * yields.
 */
#include "url/encoding.hpp"

namespace orvi::url::detail {

void append_percent_decoded(std::string& out, std::string_view in, bool plus_as_space) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Two bytes must follow the '%', so "%4" at the end of input, or "%G1", is copied byte by
        // byte as written.
        if (c == '%' && i + 2 < in.size()) {
            const int hi = hex_value(static_cast<unsigned char>(in[i + 1]));
            const int lo = hex_value(static_cast<unsigned char>(in[i + 2]));
            if (hi >= 0 && lo >= 0) {
                // A decoded byte goes straight to out, so "%2B" stays '+' even with plus_as_space;
                // only a literal '+' becomes a space.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : static_cast<char>(c));
    }
}

namespace {

// The Encoding Standard's UTF-8 decoder, one byte at a time. Calls emit(code point) for
// every decoded scalar value and emit(0xFFFD) for each error; returns false if an error
// was seen.
template <class Emit>
bool decode_utf8(std::string_view bytes, Emit&& emit) {
    bool clean = true;
    std::uint32_t cp = 0;
    int needed = 0;
    int seen = 0;
    // lower and upper bound the next continuation byte; E0, ED, F0 and F4 narrow them for the
    // first continuation byte only, which rules out overlongs, surrogates and values above
    // U+10FFFF.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                emit(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0xF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x7;
            } else {
                clean = false;
                emit(0xFFFD);
            }
            continue;
        }
        // i is not advanced here, so "\xE0\x80" yields two U+FFFD: 0x80 is below the narrowed
        // lower bound 0xA0, and is then retried as a lead byte and rejected again.
        if (b < lower || b > upper) {
            // The offending byte starts over as the first byte of a new sequence.
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            clean = false;
            emit(0xFFFD);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            emit(cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    // A sequence cut off by the end of input gives one U+FFFD, however many of its bytes were
    // seen.
    if (needed != 0) {
        clean = false;
        emit(0xFFFD);
    }
    return clean;
}

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    // Most inputs are ASCII: skip that quickly.
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    if (i == bytes.size()) return true;
    // Skipping is sound because an ASCII byte is a complete sequence; decoding starts at the first
    // byte >= 0x80.
    return decode_utf8(bytes.substr(i), [](std::uint32_t) {});
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    // Valid sequences are re-encoded unchanged, so only invalid ones differ from the input.
    out.append(bytes.data(), i);
    if (i == bytes.size()) return;
    decode_utf8(bytes.substr(i), [&out](std::uint32_t cp) { append_code_point(out, cp); });
}

}  // namespace orvi::url::detail
