// application/x-www-form-urlencoded pairs and origin patterns.
#include "url/encoding.hpp"
#include "url/url.hpp"

namespace orvi::url {

namespace {

std::string decode_form_component(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    detail::append_percent_decoded(bytes, raw, /*plus_as_space=*/true);
    if (detail::is_valid_utf8(bytes)) return bytes;
    std::string text;
    text.reserve(bytes.size() + 8);
    detail::append_utf8_lossy(text, bytes);
    return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    try {
        std::size_t start = 0;
        while (start <= input.size()) {
            auto amp = input.find('&', start);
            if (amp == std::string_view::npos) amp = input.size();
            const auto piece = input.substr(start, amp - start);
            start = amp + 1;
            if (piece.empty()) continue;
            const auto eq = piece.find('=');
            const auto name = piece.substr(0, eq);
            const auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            out.emplace_back(decode_form_component(name), decode_form_component(value));
        }
    } catch (...) {
        // Out of memory: whatever was read so far is all there is.
    }
    return out;
}

bool matches_origin_pattern(const Url& url, std::string_view pattern) {
    // Only the "scheme://host[:port]/*" form is understood; anything else matches nothing.
    constexpr std::string_view any_path = "/*";
    const auto sep = pattern.find("://");
    if (sep == std::string_view::npos || pattern.size() < any_path.size() ||
        pattern.substr(pattern.size() - any_path.size()) != any_path)
        return false;
    const auto authority = pattern.substr(sep + 3, pattern.size() - any_path.size() - sep - 3);
    if (authority.empty() || authority.find_first_of("/?#@*\\") != std::string_view::npos) return false;
    // Parsing the pattern's origin puts its scheme and host in the same canonical form
    // (case, IDNA, IPv6 spelling, default port) as the URL being tested.
    const auto origin = parse(pattern.substr(0, pattern.size() - 1));
    if (!origin || origin->scheme() == "file" || !origin->has_host() || origin->hostname().empty()) return false;
    return url.scheme() == origin->scheme() && url.has_host() && url.hostname() == origin->hostname() &&
           url.port_number() == origin->port_number();
}

}  // namespace orvi::url
