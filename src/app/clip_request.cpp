#include "app/clip_request.hpp"

#include "url/url.hpp"

#include <algorithm>
#include <vector>

namespace orvi::app {

namespace {

// ASCII only, so the result never depends on the locale.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Only A-Z change; other bytes, including UTF-8, pass through as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

}  // namespace

bool is_video_id(std::string_view text) {
    return text.size() == 11 && std::all_of(text.begin(), text.end(), [](char c) {
               return is_ascii_alnum(c) || c == '-' || c == '_';
           });
}

std::expected<void, std::string> check_clip_link(std::string_view link, const Settings& settings) {
    // Every refusal carries this one message, so callers cannot tell which check failed.
    auto refused = std::unexpected(std::string(CLIP_LINK_MESSAGE));
    auto parsed = url::parse(link);
    if (!parsed) return refused;
    if (parsed->scheme() != "https" && parsed->scheme() != "http") return refused;
    if (!parsed->has_host()) return refused;
    std::string host = ascii_lower(parsed->hostname());
    // One "www." only: "www.www.<host>" is not the site.
    if (host.size() >= 4 && host.starts_with("www.")) host.erase(0, 4);
    const auto& accepted = settings.accepted_video_hosts;
    if (std::find(accepted.begin(), accepted.end(), host) == accepted.end()) return refused;
    return {};
}

std::expected<void, std::string> check_clip_window(double start, double end) {
    const double length = end - start;
    // Written so that every comparison with NaN lands on the refusal.
    if (start >= 0.0 && length >= 0.5 && length <= 900.0) return {};
    return std::unexpected(std::string(CLIP_WINDOW_MESSAGE));
}

std::optional<std::string> extract_video_id(std::string_view link, const Settings& settings) {
    auto parsed = url::parse(link);
    if (!parsed) return std::nullopt;

    std::string_view host = parsed->hostname();
    host = strip_repeated(host, "www.");
    host = strip_repeated(host, "m.");

    std::vector<std::string_view> segments;
    if (!parsed->has_opaque_path()) {
        for (const std::string& piece : parsed->path_segments())
            if (!piece.empty()) segments.push_back(piece);
    }

    std::optional<std::string> candidate;
    if (host == settings.short_link_host) {
        if (!segments.empty()) candidate = std::string(segments.front());
    } else {
        bool has_v = false;
        // Only the first "v" pair counts, even if later ones exist.
        for (auto& [name, value] : url::parse_form_urlencoded(parsed->query().value_or(""))) {
            if (name == "v") {
                candidate = std::move(value);
                has_v = true;
                break;
            }
        }
        // A "v" pair with a bad id still blocks the path fallback, so the result is nullopt.
        if (!has_v && segments.size() >= 2 &&
            (segments[0] == "live" || segments[0] == "embed" || segments[0] == "shorts"))
            candidate = std::string(segments[1]);
    }

    if (candidate && is_video_id(*candidate)) return candidate;
    return std::nullopt;
}

}  // namespace orvi::app
