#pragma once
// A URL parser following the WHATWG URL Standard, its serializer, and the
// application/x-www-form-urlencoded parser. Built with clang too (fuzzing), so no
// std::expected here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvi::url {

class Url {
public:
    // The serialization ("href").
    const std::string& href() const;

    std::string_view scheme() const;  // "https"
    std::string protocol() const;     // "https:"
    std::string_view username() const;
    std::string_view password() const;
    bool has_host() const;            // false for a null host
    std::string host() const;         // hostname plus ":port" when a port is set
    std::string_view hostname() const;  // serialized host ("[::1]" for IPv6), "" when null
    std::string port() const;         // "" when none or default
    std::optional<std::uint16_t> port_number() const;
    std::string pathname() const;
    std::string search() const;       // "?a=b", or "" when the query is null or empty
    std::string hash() const;         // "#x", or "" when the fragment is null or empty
    std::optional<std::string_view> query() const;     // without "?"; nullopt when null
    std::optional<std::string_view> fragment() const;  // without "#"; nullopt when null

    bool has_opaque_path() const;
    // The path's segments as stored, still percent-encoded; empty for an opaque path.
    const std::vector<std::string>& path_segments() const;
    bool is_special() const;

private:
    friend class Parser;
    // Internals are the parser's business.
    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::string opaque_path_;
    bool opaque_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    // 0 for a non-special scheme, otherwise which special scheme (see url.cpp).
    std::uint8_t scheme_kind_ = 0;
};

// Parses input, against base when given. nullopt means failure; never throws.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// application/x-www-form-urlencoded: "&"-separated, empty pieces skipped, split at the
// first "=", "+" as space, percent-decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// A pattern "scheme://host/*" as permission lists write them: scheme and host equal, the
// scheme's default port, any path.
bool matches_origin_pattern(const Url& url, std::string_view pattern);

}  // namespace orvi::url
