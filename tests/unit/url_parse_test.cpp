// The URL parser against the web-platform-tests URL data, plus the parser's own
// guarantees: re-parsing is stable, bad input fails cleanly, raw path segments.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using orvi::url::Url;
using orvi::url::parse;

// Cases whose expected result depends on the IDNA tables and rules of libidn2, which
// differ from UTS #46 as the URL Standard applies it. Keyed by input.
const std::map<std::string, std::string>& idna_exceptions() {
    // Each entry pairs an input from the test data with the reason its expected result is not met;
    // the main test requires every listed input to be present and still failing.
    static const std::map<std::string, std::string> list = {
        {"ftp://%e2%98%83",
         "U+2603 is valid (NV8) in UTS #46 but DISALLOWED in IDNA2008, whose tables libidn2 applies"},
        {"https://%e2%98%83",
         "U+2603 is valid (NV8) in UTS #46 but DISALLOWED in IDNA2008, whose tables libidn2 applies"},
    };
    return list;
}

// A missing file or non-array JSON yields an empty array, which the callers' size check then
// reports instead of passing with no cases.
boost::json::array load_test_data() {
    const std::string path = std::string(ORVI_SHARED_DIR) + "/testdata/url/urltestdata.json";
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    boost::json::error_code ec;
    auto v = boost::json::parse(ss.str(), ec);
    if (ec || !v.is_array()) return {};
    return v.as_array();
}

// Missing keys and non-string values both read as an empty string, so an absent component compares
// equal to an empty one.
std::string str(const boost::json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Compares every component; returns "" when all match, else a description.
std::string compare(const Url& u, const boost::json::object& o) {
    std::string diff;
    // Each mismatch appends its name, got and want values, so one failure message lists every
    // differing component at once.
    auto check = [&](const char* name, const std::string& got) {
        const auto want = str(o, name);
        if (got != want) diff += std::string(" ") + name + ": got \"" + got + "\" want \"" + want + "\";";
    };
    check("href", u.href());
    check("protocol", u.protocol());
    check("username", std::string(u.username()));
    check("password", std::string(u.password()));
    check("host", u.host());
    check("hostname", std::string(u.hostname()));
    check("port", u.port());
    check("pathname", u.pathname());
    check("search", u.search());
    check("hash", u.hash());
    return diff;
}

// Object entries are cases and string entries are comments. A case with a failure key must not
// parse, and any other case must match every component. Listed IDNA inputs are counted apart and
// must still differ, so the list cannot quietly outlive the difference.
TEST(UrlTestData, EveryCasePassesExceptListedIdnaDifferences) {
    const auto data = load_test_data();
    ASSERT_GT(data.size(), 500u) << "test data missing or unreadable";

    int cases = 0, passed = 0, failures_expected = 0, excluded = 0;
    std::map<std::string, bool> exception_seen;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;  // comments
        const auto& o = entry.as_object();
        ++cases;
        const std::string input = str(o, "input");
        const bool want_failure = o.contains("failure");
        if (want_failure) ++failures_expected;

        // If the base itself fails to parse, url stays empty: that satisfies a case expecting
        // failure and counts as a problem otherwise.
        std::optional<Url> base;
        bool base_ok = true;
        if (const auto* b = o.if_contains("base"); b && b->is_string()) {
            base = parse(std::string(b->as_string()));
            base_ok = base.has_value();
        }
        std::optional<Url> url;
        if (base_ok) url = parse(input, base ? &*base : nullptr);

        std::string problem;
        if (want_failure) {
            if (url) problem = "parsed as \"" + url->href() + "\" but should fail";
        } else if (!url) {
            problem = "failed to parse";
        } else {
            problem = compare(*url, o);
        }

        // Exceptions are looked up after the problem is computed, so a listed input that starts
        // passing is reported.
        const auto ex = idna_exceptions().find(input);
        if (ex != idna_exceptions().end()) {
            exception_seen[input] = true;
            ++excluded;
            EXPECT_FALSE(problem.empty()) << "listed as an IDNA difference but now passes; drop it from the list: "
                                          << input;
            continue;
        }
        if (problem.empty())
            ++passed;
        else
            ADD_FAILURE() << "input \"" << input << "\" base \"" << str(o, "base") << "\":" << problem;
    }
    // Each listed input must have been seen, or a stale entry would go unnoticed.
    for (const auto& [input, reason] : idna_exceptions())
        EXPECT_TRUE(exception_seen.count(input)) << "listed input not in the data: " << input;
    EXPECT_LE(idna_exceptions().size(), 15u);
    std::printf("url test data: %d cases (%d expecting failure), %d passed, %d excluded as IDNA differences\n",
                cases, failures_expected, passed, excluded);
    // Every counted case must be either passed or excluded; with 700 cases, 697 passed and 2
    // excluded, this check fails as well.
    EXPECT_EQ(passed + excluded, cases);
}

// Serialising and then parsing without a base must give the same href; cases that fail to parse,
// or whose base fails, are skipped.
TEST(UrlTestData, ReparsingTheSerializationGivesTheSameHref) {
    const auto data = load_test_data();
    ASSERT_GT(data.size(), 500u);
    int checked = 0;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;
        const auto& o = entry.as_object();
        std::optional<Url> base;
        if (const auto* b = o.if_contains("base"); b && b->is_string()) {
            base = parse(std::string(b->as_string()));
            if (!base) continue;
        }
        const auto url = parse(str(o, "input"), base ? &*base : nullptr);
        if (!url) continue;
        const auto again = parse(url->href());
        ASSERT_TRUE(again.has_value()) << url->href();
        EXPECT_EQ(again->href(), url->href());
        ++checked;
    }
    // More than 500 round trips guards against the loop skipping nearly every case.
    EXPECT_GT(checked, 500);
}

// Every input must give an empty optional without throwing: malformed IPv6 and IPv4 hosts, ports
// over 65535, forbidden host characters, NUL bytes, relative input with no base, and hosts
// thousands of characters long.
TEST(UrlParse, BadInputFailsWithoutCrashing) {
    const std::string cases[] = {
        "",
        " ",
        "\x01\x02",
        "http://",
        "http://[",
        "http://[::1",
        "http://[::1]x/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[::1.2.3.256]/",
        "http://256.256.256.256/",
        "http://4294967296/",
        "http://0x100000000/",
        "http://1.2.3.4.5/",
        "http://a:99999/",
        "http://a:18446744073709551697/",
        "http://a b/",
        "http://a%00b/",
        "http://a%zz/",
        "http://a\xE2\x80\x8D" "b/",  // a joiner outside the contexts that allow it
        "http://user@/",
        "https://\xFF\xFE/",
        std::string("http://a\0b/", 11),
        "//no-scheme-no-base",
        "relative/path",
        "http://" + std::string(100000, 'a') + "%/",
        "http://[" + std::string(10000, ':') + "]/",
        "http://" + std::string(5000, '.') + "0x/",
    };
    for (const auto& c : cases) {
        std::optional<Url> u;
        // Messages show only the first 80 characters, since several inputs run to thousands.
        EXPECT_NO_THROW(u = parse(c)) << c.substr(0, 80);
        EXPECT_FALSE(u.has_value()) << c.substr(0, 80) << " -> " << (u ? u->href() : "");
    }
}

// Invalid UTF-8 in the path, query, fragment and opaque path is replaced and then percent-encoded,
// one replacement per maximal invalid subpart, so the last case yields two.
TEST(UrlParse, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string href;
    };
    const Case cases[] = {
        {"http://h/\xFF", "http://h/%EF%BF%BD"},
        {"http://h/?a=\xC3", "http://h/?a=%EF%BF%BD"},
        {"http://h/#\xE2\x82x", "http://h/#%EF%BF%BDx"},
        {"foo:\xC0\xAF", "foo:%EF%BF%BD%EF%BF%BD"},
    };
    for (const auto& c : cases) {
        const auto u = parse(c.in);
        ASSERT_TRUE(u.has_value()) << c.href;
        EXPECT_EQ(u->href(), c.href);
    }
}

// Special schemes percent-decode, lower-case and IDNA-map the host, and read numeric forms as IPv4
// in hex, octal or a single number. IPv6 prints compressed, with the longer zero run as ::. A
// non-special scheme keeps its host opaque and only percent-encodes non-ASCII bytes.
TEST(UrlParse, HostForms) {
    struct Case {
        std::string in;
        std::string hostname;
    };
    const Case cases[] = {
        {"https://WWW.YouTube.COM/watch", "www.youtube.com"},
        {"https://m\xC3\xBCnchen.example/", "xn--mnchen-3ya.example"},
        {"https://M%C3%9Cnchen.example/", "xn--mnchen-3ya.example"},   // percent-decoded, then mapped
        {"https://fa\xC3\x9F.example/", "xn--fa-hia.example"},          // non-transitional: sharp s kept
        {"https://\xEF\xBC\xA1.example/", "a.example"},                   // fullwidth A maps to a
        {"https://a\xE3\x80\x82" "b/", "a.b"},                             // ideographic full stop
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://0177.0.0.01/", "127.0.0.1"},
        {"http://1.2.3.4./", "1.2.3.4"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
        {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
        {"sc://H%41st/", "H%41st"},                                        // opaque: kept as written
        {"sc://\xC3\xA9/", "%C3%A9"},
    };
    for (const auto& c : cases) {
        const auto u = parse(c.in);
        ASSERT_TRUE(u.has_value()) << c.in;
        EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    }
}

// Segments are stored raw: empty segments and %2F stay, while . and .. are resolved. A special URL
// without a path gets one empty segment, and the default port reads as absent. A bare ? or # gives
// empty, not absent, components. A file drive letter C| becomes C:. A scheme with no slash after
// the colon has an opaque path and no segments.
TEST(UrlParse, ComponentsAsStored) {
    struct Case {
        std::string in;
        std::vector<std::string> segments;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
        std::optional<std::uint16_t> port;
        bool opaque;
    };
    const Case cases[] = {
        {"https://www.youtube.com/shorts//abc%2Fdef/?v=1#t", {"shorts", "", "abc%2Fdef", ""}, "v=1", "t", {}, false},
        {"https://youtu.be/dQw4w9WgXcQ?si=x", {"dQw4w9WgXcQ"}, "si=x", {}, {}, false},
        {"HTTP://EXAMPLE.com:8080", {""}, {}, {}, 8080, false},
        {"https://example.com:443/a/../b/./c", {"b", "c"}, {}, {}, {}, false},
        {"https://example.com/?#", {""}, "", "", {}, false},
        {"mailto:someone@example.com", {}, {}, {}, {}, true},
        {"file:///C|/x", {"C:", "x"}, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        const auto u = parse(c.in);
        ASSERT_TRUE(u.has_value()) << c.in;
        EXPECT_EQ(u->path_segments(), c.segments) << c.in;
        EXPECT_EQ(u->query(), c.query) << c.in;
        EXPECT_EQ(u->fragment(), c.fragment) << c.in;
        EXPECT_EQ(u->port_number(), c.port) << c.in;
        EXPECT_EQ(u->has_opaque_path(), c.opaque) << c.in;
    }
}

}  // namespace
