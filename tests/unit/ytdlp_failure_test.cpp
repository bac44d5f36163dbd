/*
 * Checks describe_ytdlp_failure against a table of yt-dlp stderr captures, each paired with the
 * exact sentence it must return. Each Case becomes one instance of the single parameterized test,
 * named by its name field. The table covers the fallback sentence, choice of the first qualifying
 * line, prefix removal, trimming, line endings, invalid UTF-8 and the 200-character cut.
 */
#include "tools/ytdlp_failure.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using orvi::tools::describe_ytdlp_failure;

// Name is also the generated test name, so it must be unique and use only letters, digits and
// underscores.
struct Case {
    const char* name;
    // Held as std::string so embedded NUL bytes survive; nul_bytes_pass builds it with an explicit
    // length of 11.
    std::string stderr_bytes;
    std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds long inputs for the length cases; n of zero or less yields an empty string.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Expected whenever no line qualifies, including empty input and lower-case "error:" lines.
const std::string kFallback = "YouTube download failed: yt-dlp couldn't download this video";

class DescribeYtdlpFailure : public testing::TestWithParam<Case> {};

TEST_P(DescribeYtdlpFailure, GivesTheSentence) {
    // Exact string equality, so stray whitespace or an uncut character fails the case.
    EXPECT_EQ(describe_ytdlp_failure(GetParam().stderr_bytes), GetParam().message);
}

// Worked cut: "ERROR: " plus 199 c's and "  zz" trims to 203 characters and keeps the first 200,
// ending in one space. The multibyte case holds 250 characters, so 150 two-byte and 50 four-byte
// ones remain.
INSTANTIATE_TEST_SUITE_P(
    Table, DescribeYtdlpFailure,
    testing::Values(
        Case{"empty", "", kFallback},
        Case{"no_error_line", "WARNING: something\n[info] done\n", kFallback},
        Case{"lower_case_error_not_taken", "error: lower case\nan error happened\n", kFallback},
        Case{"error_after_warnings",
             "WARNING: a\nWARNING: b\nERROR: [youtube] abc: Video unavailable\n",
             "YouTube download failed: [youtube] abc: Video unavailable"},
        Case{"first_error_line_wins", "ERROR: first\nERROR: second\n",
             "YouTube download failed: first"},
        Case{"error_mid_line_taken_whole",
             "  WARNING: retrying after ERROR 503  \nERROR: real one\n",
             "YouTube download failed: WARNING: retrying after ERROR 503"},
        Case{"bare_prefix_gives_empty_detail", "ERROR:\n", "YouTube download failed: "},
        Case{"repeated_prefix_removed_each_time", "ERROR:ERROR: ERROR:twice\n",
             "YouTube download failed: ERROR:twice"},
        Case{"prefix_removal_then_trim", "ERROR:ERROR:  spaced  \n",
             "YouTube download failed: spaced"},
        Case{"crlf_line_end", "WARNING: x\r\nERROR: with crlf\r\nmore\r\n",
             "YouTube download failed: with crlf"},
        Case{"last_line_without_newline", "WARNING: x\nERROR: at the end",
             "YouTube download failed: at the end"},
        Case{"carriage_return_inside_a_line_stays", "ERROR: a\rb\n",
             "YouTube download failed: a\rb"},
        Case{"unicode_white_space_trimmed", "\xC2\xA0\xE3\x80\x80" "ERROR: x\xE2\x80\x83\n",
             "YouTube download failed: x"},
        Case{"invalid_utf8_replaced", "ERROR: bad \xFF byte\n",
             "YouTube download failed: bad \xEF\xBF\xBD byte"},
        Case{"invalid_utf8_before_error_line", "\xC3\x28\nERROR: ok\n",
             "YouTube download failed: ok"},
        Case{"cut_to_200_characters", "ERROR: " + repeat("a", 300),
             "YouTube download failed: " + repeat("a", 200)},
        Case{"cut_after_trimming_keeps_inner_space", "ERROR: " + repeat("c", 199) + "  zz",
             "YouTube download failed: " + repeat("c", 199) + " "},
        Case{"exactly_200_kept", "ERROR: " + repeat("b", 200),
             "YouTube download failed: " + repeat("b", 200)},
        Case{"multibyte_counts_once", "ERROR: " + repeat("\xC3\xA9", 150) + repeat("\xF0\x9F\x98\x80", 100),
             "YouTube download failed: " + repeat("\xC3\xA9", 150) + repeat("\xF0\x9F\x98\x80", 50)},
        Case{"nul_bytes_pass", std::string("ERROR: a\0b\n", 11),
             std::string("YouTube download failed: a\0b", 28)}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
