// Form-urlencoded pairs and origin-pattern matching.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using orvi::url::matches_origin_pattern;
using orvi::url::parse;
using orvi::url::parse_form_urlencoded;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splitting is on & and then on the first =. Empty pieces are dropped, a piece without = gets an
// empty value, and + becomes a space before percent-decoding. Malformed escapes stay literal, # is
// an ordinary character, and decoded bytes that are not valid UTF-8 are replaced.
TEST(FormUrlencoded, ParsesPairs) {
    struct Case {
        std::string in;
        Pairs out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", {}},
        {"&&&", {}},
        {"v=dQw4w9WgXcQ", {{"v", "dQw4w9WgXcQ"}}},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"a", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"=", {{"", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"&a=1&&b&", {{"a", "1"}, {"b", ""}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"%2B=%2b", {{"+", "+"}}},               // an encoded plus stays a plus
        {"a%3Db=c%26d", {{"a=b", "c&d"}}},        // encoded separators do not split
        {"k=%zz%4", {{"k", "%zz%4"}}},            // stray percent signs are kept
        {"k=%", {{"k", "%"}}},
        {"k=caf%C3%A9", {{"k", "caf\xC3\xA9"}}},
        {"k=caf\xC3\xA9", {{"k", "caf\xC3\xA9"}}},
        {"k=%FF", {{"k", fffd}}},                 // invalid UTF-8 becomes U+FFFD
        {"k=%C3", {{"k", fffd}}},
        {"k=%E2%82x", {{"k", fffd + "x"}}},       // one replacement per maximal subpart
        {"k=%C0%AF", {{"k", fffd + fffd}}},
        {"%FF=1", {{fffd, "1"}}},
        {"k=a%00b", {{"k", std::string("a\0b", 3)}}},
        {"v=abc&v=def", {{"v", "abc"}, {"v", "def"}}},
        {"v=dQw4w9WgXcQ&feature=share#t=1", {{"v", "dQw4w9WgXcQ"}, {"feature", "share#t=1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.in), c.out) << "input: " << c.in;
}

// The parsed query is still percent-encoded, so form decoding turns %2D into a hyphen; pairs keep
// their order, which puts the first v at index 1.
TEST(FormUrlencoded, WorksOnAParsedQuery) {
    const auto u = parse("https://www.youtube.com/watch?feature=x&v=abc%2Ddef_ghi&v=second");
    ASSERT_TRUE(u && u->query());
    const auto pairs = parse_form_urlencoded(*u->query());
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"v", "abc-def_ghi"}));
}

TEST(OriginPattern, MatchesSchemeHostAndDefaultPort) {
    struct Case {
        std::string url;
        std::string pattern;
        bool match;
    };
    const std::string p = "https://velquin.online/*";
    const std::string www = "https://www.velquin.online/*";
    const Case cases[] = {
        {"https://velquin.online/", p, true},
        {"https://velquin.online", p, true},
        {"https://velquin.online/clip?x=1#y", p, true},
        {"https://velquin.online/a/b/c", p, true},
        {"https://VELQUIN.online/clip", p, true},           // the parser lower-cases the host
        {"https://velquin.online:443/clip", p, true},       // the default port, written out
        {"https://user:pw@velquin.online/", p, true},
        {"https://velquin.online./clip", p, false},         // a trailing dot is another host
        {"https://velquin.online:8443/clip", p, false},
        {"http://velquin.online/clip", p, false},
        {"wss://velquin.online/clip", p, false},
        {"https://www.velquin.online/clip", p, false},
        {"https://a.velquin.online/clip", p, false},
        {"https://velquin.online.evil.example/", p, false},
        {"https://evilvelquin.online/", p, false},
        {"https://www.velquin.online/clip", www, true},
        {"https://velquin.online/clip", www, false},
        {"https://[::1]/x", "https://[0:0::1]/*", true},    // both sides in canonical form
        {"https://localhost:8443/x", "https://localhost:8443/*", true},
        {"https://localhost/x", "https://localhost:8443/*", false},
        {"https://velquin.online/", "https://velquin.online/", false},   // no wildcard path
        {"https://velquin.online/clip", "https://velquin.online/clip*", false},
        {"https://velquin.online/", "https://*.online/*", false},
        {"https://velquin.online/", "velquin.online/*", false},
        {"https://velquin.online/", "", false},
        {"file:///x", "file:///*", false},
    };
    for (const auto& c : cases) {
        // Every URL here must parse, so a false result comes from the matcher, not the parser.
        const auto u = parse(c.url);
        ASSERT_TRUE(u.has_value()) << c.url;
        EXPECT_EQ(matches_origin_pattern(*u, c.pattern), c.match) << c.url << " against " << c.pattern;
    }
}

}  // namespace
