#include "runtime/text.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string_view in;
    std::string_view out;
};

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xC3", "\xEF\xBF\xBD"},                      // truncated at the end
        {"\xE2\x82", "\xEF\xBF\xBD"},                  // one subpart, one replacement
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: each byte on its own
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Long ASCII runs, with the bad byte on and off an eight-byte boundary.
        {"01234567\xFF", "01234567\xEF\xBF\xBD"},
        {"0123456789abcde\xFFghijklmnopq", "0123456789abcde\xEF\xBF\xBDghijklmnopq"},
        {"0123456\xC3\xA9" "789abcdefgh\xE2\x82", "0123456\xC3\xA9" "789abcdefgh\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvi::runtime::utf8_lossy(c.in), c.out) << "input bytes: " << c.in.size();
        // The overload that may hand the buffer back must agree.
        EXPECT_EQ(orvi::runtime::utf8_lossy(std::string(c.in)), c.out) << "input bytes: " << c.in.size();
    }
}

}  // namespace
