// Feeds arbitrary bytes to the URL parser. The input is parsed on its own and, when it
// holds a NUL byte, also as "base NUL input". Every URL that parses must serialize to
// ASCII and re-parse to the same href; nothing may crash or throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "url/url.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  first:  \"%.*s\"\n  second: \"%.*s\"\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}

void check(const orvi::url::Url& url) {
    const std::string& href = url.href();
    for (char c : href)
        if (static_cast<unsigned char>(c) >= 0x80) fail("href is not ASCII", href, "");
    const auto again = orvi::url::parse(href);
    if (!again) fail("serialization does not parse", href, "");
    if (again->href() != href) fail("re-parse changes href", href, again->href());
    // The components must add up to the href.
    std::string joined = url.protocol();
    if (url.has_host()) {
        joined += "//";
        if (!url.username().empty() || !url.password().empty()) {
            joined += url.username();
            if (!url.password().empty()) {
                joined += ':';
                joined += url.password();
            }
            joined += '@';
        }
        joined += url.host();
    } else if (!url.has_opaque_path() && url.pathname().rfind("//", 0) == 0) {
        joined += "/.";
    }
    joined += url.pathname();
    if (url.query()) joined += "?" + std::string(*url.query());
    if (url.fragment()) joined += "#" + std::string(*url.fragment());
    if (joined != href) fail("components do not add up to href", href, joined);
    (void)orvi::url::parse_form_urlencoded(url.query().value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto url = orvi::url::parse(text)) {
        check(*url);
        (void)orvi::url::matches_origin_pattern(*url, "https://velquin.online/*");
        (void)orvi::url::matches_origin_pattern(*url, text);
    }
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        if (const auto base = orvi::url::parse(text.substr(0, nul))) {
            if (const auto url = orvi::url::parse(text.substr(nul + 1), &*base)) check(*url);
        }
    }
    (void)orvi::url::parse_form_urlencoded(text);
    return 0;
}
