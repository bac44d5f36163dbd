/*
 * Table-driven tests for the clip request checks and the download-tool helpers in tools. They
 * cover which strings count as video ids, which links and time windows are accepted along with
 * their fixed error texts, how an id is pulled from a link, how a time range becomes a section
 * argument, and when an info file counts as fresh. Each table pairs an input with its expected
 * result, and the input is streamed into the assertion message so a failing row names itself. The
 * link tests share one Settings from test_settings, so the host rules come from that object.
 */
#include "app/clip_request.hpp"
#include "tools/ytdlp_runs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace orvi;

// Builds the Settings the link tests share. The short-link host also appears in
// accepted_video_hosts, so check_clip_link accepts it through the same list. extract_video_id
// reads it by path rather than by query.
Settings test_settings() {
    Settings s;
    s.accepted_video_hosts = {"youtube.com", "m.youtube.com", "music.youtube.com", "youtu.be"};
    s.short_link_host = "youtu.be";
    s.watch_page_base = "https://www.youtube.com/watch";
    return s;
}

// --- is_video_id -------------------------------------------------------------------------

TEST(IsVideoId, Table) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The rule these rows fix is exactly 11 bytes, each an ASCII letter, digit, '-' or '_'.
    // Lengths 10 and 12 fail. So do '.', '+', '%' and a space, a two-byte letter that brings the
    // total to 11 bytes, and an embedded NUL. The NUL row needs the explicit length constructor,
    // because a plain literal would stop at the NUL.
    const Case cases[] = {
        {"dQw4w9WgXcQ", true},  {"aaaaaaaaaaa", true},   {"-----------", true},
        {"___________", true},  {"A1b2C3d4E5_", true},   {"dQw4w9WgXc", false},
        {"dQw4w9WgXcQQ", false}, {"", false},            {"dQw4w9WgXc.", false},
        {"dQw4w9WgXc+", false}, {"dQw4w9%20cQ", false},  {"dQw4w9WgXc ", false},
        {"dQw4w9WgX\xC3\xA9", false},  // 11 bytes, one a non-ASCII letter
        {std::string("dQw4w9WgXc\0", 11), false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::is_video_id(c.text), c.ok) << c.text;
}

// --- check_clip_link ---------------------------------------------------------------------

TEST(CheckClipLink, Table) {
    struct Case {
        const char* link;
        bool ok;
    };
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", true},
        {"https://youtube.com/watch?v=dQw4w9WgXcQ", true},
        {"http://youtube.com/watch?v=dQw4w9WgXcQ", true},
        {"https://m.youtube.com/watch?v=x", true},
        {"https://www.m.youtube.com/watch?v=x", true},
        {"https://music.youtube.com/watch?v=x", true},
        {"https://youtu.be/dQw4w9WgXcQ", true},
        {"https://www.youtu.be/dQw4w9WgXcQ", true},
        {"HTTPS://WWW.YouTube.COM/watch?v=x", true},  // parser and check lower-case
        {"https://youtube.com", true},              // no id needed here
        {"https://youtube.com:8443/x", true},       // a port is not part of the host
        {"  https://youtube.com/  ", true},         // the parser strips outer spaces
        {"https://www.www.youtube.com/watch?v=x", false},  // only one "www." removed
        {"https://m.m.youtube.com/", false},
        {"https://www.music.youtube.com.evil.test/", false},
        {"https://youtube.com.evil.test/", false},
        {"https://evil.test/youtube.com", false},
        {"https://notyoutube.com/", false},
        {"https://gaming.youtube.com/", false},
        {"ftp://youtube.com/watch?v=x", false},
        {"file://youtube.com/watch", false},
        {"ws://youtube.com/", false},
        {"youtube.com/watch?v=dQw4w9WgXcQ", false},  // no scheme: not absolute
        {"//youtube.com/watch", false},
        {"https://", false},
        {"", false},
        {"javascript:alert(1)", false},
        {"https://[::1]/", false},
        {"https://127.0.0.1/", false},
        {"https://user:pw@youtube.com/watch?v=x", true},
    };
    const Settings settings = test_settings();
    for (const auto& c : cases) {
        auto r = app::check_clip_link(c.link, settings);
        EXPECT_EQ(r.has_value(), c.ok) << c.link;
        // Every rejection shares one message whatever its cause, so the text is checked only on
        // the failing rows.
        if (!r) {
            EXPECT_EQ(r.error(), "Only YouTube links download on your computer.");
        }
    }
}

TEST(CheckClipLink, HostsComeFromSettings) {
    Settings settings = test_settings();
    settings.accepted_video_hosts = {"video.test"};
    EXPECT_TRUE(app::check_clip_link("https://www.video.test/watch?v=dQw4w9WgXcQ", settings));
    EXPECT_FALSE(app::check_clip_link("https://youtube.com/watch?v=dQw4w9WgXcQ", settings));
}

// --- check_clip_window -------------------------------------------------------------------

TEST(CheckClipWindow, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, end;
        bool ok;
    };
    // A window passes when both ends are finite, start is not below zero (negative zero counts as
    // zero), and end minus start lies between 0.5 and 900 seconds inclusive. In the row 1e300 to
    // 1e300 + 1, the addition rounds away, so end equals start, the difference is 0 and the row
    // fails.
    const Case cases[] = {
        {0, 0.5, true},           {0, 900, true},         {100, 1000, true},
        {12.5, 30, true},         {-0.0, 1, true},        {0, 900.001, false},
        {0, 0.49999, false},      {10, 5, false},         {5, 5, false},
        {-1, 10, false},          {-0.001, 1, false},     {nan, 10, false},
        {0, nan, false},          {nan, nan, false},      {0, inf, false},
        {inf, inf, false},        {-inf, 0, false},       {1e300, 1e300 + 1, false},
        // The difference is taken in binary floating point, not in decimal.
        {0.2, 0.7, false},  // 0.49999999999999994
        {0.1, 900.1, true},  // exactly 900
    };
    for (const auto& c : cases) {
        auto r = app::check_clip_window(c.start, c.end);
        EXPECT_EQ(r.has_value(), c.ok) << c.start << " " << c.end;
        if (!r) {
            // As with links, every failing window gets one shared message.
            EXPECT_EQ(r.error(), "Choose a part of the video up to 15 minutes long.");
        }
    }
}

// --- extract_video_id --------------------------------------------------------------------

TEST(ExtractVideoId, Table) {
    struct Case {
        const char* link;
        std::optional<std::string> id;
    };
    const std::string id = "dQw4w9WgXcQ";
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", id},
        {"https://www.youtube.com/?v=dQw4w9WgXcQ", id},  // any path with a "v" pair
        {"https://www.youtube.com/anything/else?v=dQw4w9WgXcQ&t=10", id},
        {"https://www.youtube.com/watch?feature=share&v=dQw4w9WgXcQ", id},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&v=aaaaaaaaaaa", id},  // first pair only
        {"https://www.youtube.com/watch?v=bad&v=dQw4w9WgXcQ", std::nullopt},
        {"https://www.youtube.com/shorts/dQw4w9WgXcQ?v=bad", std::nullopt},  // "v" decides
        {"https://www.youtube.com/shorts/dQw4w9WgXcQ?v=", std::nullopt},
        {"https://www.youtube.com/shorts/dQw4w9WgXcQ?v", std::nullopt},  // no "=": empty value
        {"https://www.youtube.com/shorts/dQw4w9WgXcQ?V=x", id},            // name is case-sensitive
        {"https://www.youtube.com/watch?&&v=dQw4w9WgXcQ", id},             // empty pieces skipped
        {"https://www.youtube.com/watch?v=dQw4w9WgXc%51", id},             // value percent-decoded
        {"https://www.youtube.com/watch?%76=dQw4w9WgXcQ", id},             // so is the name
        {"https://www.youtube.com/watch?v=dQw4w9WgXc+", std::nullopt},     // "+" is a space
        {"https://www.youtube.com/watch?v=dQw4w9WgXc.", std::nullopt},
        {"https://www.youtube.com/watch?v=dQw4w9WgXc", std::nullopt},      // 10 characters
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", std::nullopt},    // 12 characters
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ#v=aaaaaaaaaaa", id},
        {"https://www.youtube.com/watch#v=dQw4w9WgXcQ", std::nullopt},     // fragment is not query
        {"https://www.youtube.com/shorts/dQw4w9WgXcQ", id},
        {"https://www.youtube.com/shorts/dQw4w9WgXcQ/", id},
        {"https://www.youtube.com/shorts//dQw4w9WgXcQ", id},
        {"https://www.youtube.com//shorts/dQw4w9WgXcQ", id},
        {"https://www.youtube.com/embed/dQw4w9WgXcQ", id},
        {"https://www.youtube.com/live/dQw4w9WgXcQ?feature=share", id},
        {"https://www.youtube.com/Shorts/dQw4w9WgXcQ", std::nullopt},
        {"https://www.youtube.com/shorts", std::nullopt},
        {"https://www.youtube.com/shorts/dQw4w9WgXc%51", std::nullopt},  // raw segment text
        {"https://www.youtube.com/x/shorts/dQw4w9WgXcQ", std::nullopt},
        {"https://www.youtube.com/dQw4w9WgXcQ", std::nullopt},
        {"https://youtu.be/dQw4w9WgXcQ", id},
        {"https://youtu.be/dQw4w9WgXcQ?si=abc", id},
        {"https://youtu.be/dQw4w9WgXcQ/extra/segments", id},
        {"https://youtu.be//dQw4w9WgXcQ", id},
        {"https://youtu.be/", std::nullopt},
        {"https://youtu.be", std::nullopt},
        {"https://youtu.be/?v=dQw4w9WgXcQ", std::nullopt},  // no query rule on the short host
        {"https://youtu.be/shorts/dQw4w9WgXcQ", std::nullopt},
        {"https://youtu.be/dQw4w9WgXc", std::nullopt},
        {"https://www.youtu.be/dQw4w9WgXcQ", id},
        {"https://www.www.m.m.youtu.be/dQw4w9WgXcQ", id},  // every repetition removed
        {"https://m.youtube.com/watch?v=dQw4w9WgXcQ", id},
        {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", id},
        {"https://YOUTU.BE/dQw4w9WgXcQ", id},
        {"not a url", std::nullopt},
        {"mailto:x?v=dQw4w9WgXcQ", id},  // opaque path, query still read
    };
    const Settings settings = test_settings();
    for (const auto& c : cases)
        EXPECT_EQ(app::extract_video_id(c.link, settings), c.id) << c.link;
}

// --- section_argument --------------------------------------------------------------------

TEST(SectionArgument, Table) {
    struct Case {
        double start, end;
        const char* text;
    };
    // The expected text is "*", then start and end each with exactly three decimals, joined by "-"
    // and never in exponent form. So 1e20 prints all its digits and 1e-300 becomes 0.000. Rounding
    // follows each double's exact binary value: 1.0005, stored slightly below, gives 1.000, and
    // 0.0625, an exact tie, goes to the even 0.062.
    const Case cases[] = {
        {12.5, 30, "*12.500-30.000"},
        {0, 0.5, "*0.000-0.500"},
        {-0.0, 1, "*0.000-1.000"},       // no "-0.000": it would read as a time from the end
        // Decimal halves are rounded by their exact binary value.
        {0.0005, 2.0005, "*0.001-2.001"},  // both slightly above in binary
        {1.0005, 1.2345, "*1.000-1.234"},  // both slightly below
        {0.0625, 0.1875, "*0.062-0.188"},  // exact halves: ties to even
        {0.0001, 0.9999, "*0.000-1.000"},
        {899.9995, 900, "*900.000-900.000"},
        {1e20, 1e20 + 65536, "*100000000000000000000.000-100000000000000065536.000"},
        {1e-300, 5, "*0.000-5.000"},
        {123456.789, 124356.789, "*123456.789-124356.789"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tools::section_argument(c.start, c.end), c.text) << c.start << " " << c.end;
}

// --- info_file_is_fresh ------------------------------------------------------------------

TEST(InfoFileIsFresh, TwoHoursIn100NsTicks) {
    using namespace std::chrono;
    // now is read once and passed in as the reference time, so each age is exact and does not
    // depend on the clock moving while the test runs.
    const system_clock::time_point now = system_clock::now();
    struct Case {
        system_clock::duration age;
        bool fresh;
    };
    // The limit is two hours, which is 72,000,000,000 ticks of 100 ns. The age is counted in whole
    // ticks, so a partial tick below the limit still counts as fresh, while exactly 7200 s does
    // not. Any time after now counts as not fresh.
    const Case cases[] = {
        {seconds(0), true},
        {seconds(7199), true},
        {seconds(7200) - nanoseconds(100), true},
        {seconds(7200) - nanoseconds(1), true},  // still 71,999,999,999 whole ticks
        {seconds(7200), false},
        {hours(30), false},
        {-nanoseconds(1), false},  // a fraction of a tick in the future
        {-seconds(1), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tools::info_file_is_fresh(now - c.age, now), c.fresh) << c.age.count();
}

}  // namespace
