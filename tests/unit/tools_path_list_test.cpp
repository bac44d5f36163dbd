/*
 * Tests the PATH handling used when launching a tool. The split and join functions cover Windows
 * lists (semicolon-separated, with double quotes grouping text) and Linux lists (colon-separated,
 * with no quoting). The tool_search_path functions put the tools folder in front of the inherited
 * PATH. tool_command builds the child's command together with its environment. A join that cannot
 * represent an entry returns nullopt, and the caller then leaves PATH as inherited.
 */
#include "tools/tool_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace orvi::tools;
using Entries = std::vector<std::string>;

// Windows splitting breaks on semicolons except inside double quotes; quote characters are dropped
// wherever they appear, an unterminated quote runs to the end, and empty input or empty pieces
// yield empty entries.
TEST(WindowsPathList, SplitAndJoin) {
    const struct {
        std::string_view list;
        Entries entries;
    } splits[] = {
        {"", {""}},
        {"C:\\a;C:\\b", {"C:\\a", "C:\\b"}},
        {"C:\\a;;C:\\b;", {"C:\\a", "", "C:\\b", ""}},
        {"\"C:\\x;y\";C:\\b", {"C:\\x;y", "C:\\b"}},
        {"C:\\pro\"gram\" files", {"C:\\program files"}},
        {"\"unterminated;C:\\b", {"unterminated;C:\\b"}},
    };
    for (const auto& c : splits) EXPECT_EQ(split_paths_windows(c.list), c.entries) << c.list;

    // Joining quotes an entry that contains a semicolon; an entry containing a quote character
    // cannot be written so that splitting returns it unchanged, so the join fails.
    const struct {
        Entries entries;
        std::optional<std::string> joined;
    } joins[] = {
        {{"C:\\a", "C:\\b"}, "C:\\a;C:\\b"},
        {{"C:\\x;y", "C:\\b"}, "\"C:\\x;y\";C:\\b"},
        {{"C:\\a", ""}, "C:\\a;"},
        {{"C:\\a", "C:\\\"q\""}, std::nullopt},
    };
    for (const auto& c : joins) EXPECT_EQ(join_paths_windows(c.entries), c.joined);
}

// The tools folder goes first and the existing PATH text is appended verbatim; an absent or empty
// PATH leaves a trailing semicolon, which is an empty second entry.
TEST(WindowsPathList, ToolSearchPath) {
    const std::string tools = "C:\\Users\\u\\AppData\\Local\\online.velquin.desktop\\tools";
    const struct {
        std::string_view dir;
        std::optional<std::string_view> path;
        std::optional<std::string> child;
    } cases[] = {
        {tools, "C:\\a;C:\\b", tools + ";C:\\a;C:\\b"},
        {tools, "\"C:\\x;y\";C:\\b", tools + ";\"C:\\x;y\";C:\\b"},
        {"C:\\odd;dir\\tools", "C:\\a", "\"C:\\odd;dir\\tools\";C:\\a"},
        {tools, std::nullopt, tools + ";"},
        {tools, "", tools + ";"},
        // A quote inside a quoted stretch cannot survive a round trip: PATH stays as is.
        {"C:\\we\"ird", "C:\\a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_search_path_windows(c.dir, c.path), c.child) << c.dir;
}

// Linux lists split only on colons, and quotes and semicolons are ordinary characters; a colon
// inside an entry cannot be represented, so that join returns nullopt.
TEST(LinuxPathList, SplitAndJoin) {
    const struct {
        std::string_view list;
        Entries entries;
    } splits[] = {
        {"", {""}},
        {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
        {"/usr/bin::/bin:", {"/usr/bin", "", "/bin", ""}},
        {":/bin", {"", "/bin"}},
        {"/with \"quotes\";and;semicolons", {"/with \"quotes\";and;semicolons"}},
    };
    for (const auto& c : splits) EXPECT_EQ(split_paths_linux(c.list), c.entries) << c.list;

    const struct {
        Entries entries;
        std::optional<std::string> joined;
    } joins[] = {
        {{"/a", "/b"}, "/a:/b"},
        {{"/a", "", "/b"}, "/a::/b"},
        {{"/a;b", "/\"c\""}, "/a;b:/\"c\""},
        {{"/a", "/b:c"}, std::nullopt},
    };
    for (const auto& c : joins) EXPECT_EQ(join_paths_linux(c.entries), c.joined);
}

// With PATH present, the result is the folder, a colon, then PATH unchanged, even an empty one; a
// folder that itself contains a colon makes the whole result nullopt.
TEST(LinuxPathList, ToolSearchPath) {
    const std::string tools = "/home/u/.local/share/online.velquin.desktop/tools";
    const struct {
        std::string_view dir;
        std::optional<std::string_view> path;
        std::optional<std::string> child;
    } cases[] = {
        {tools, "/usr/bin:/bin", tools + ":/usr/bin:/bin"},
        // The user's own empty entries stay where they were.
        {tools, "/usr/bin::/bin:", tools + ":/usr/bin::/bin:"},
        {tools, "", tools + ":"},
        // No PATH at all: the tools folder alone, no empty entry meaning "here".
        {tools, std::nullopt, tools},
        {"/tmp/odd:dir/tools", "/usr/bin", std::nullopt},
        {tools, "/usr/bin:/opt/a\"b", tools + ":/usr/bin:/opt/a\"b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_search_path_linux(c.dir, c.path), c.child) << c.dir;
}

// Collects the value of every NAME=value entry with exactly this name, in order, so a test sees
// both the value and whether the name occurs more than once.
std::vector<std::string> values_of(const std::vector<std::string>& env, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : env)
        if (e.starts_with(std::string(name) + "=")) out.push_back(e.substr(name.size() + 1));
    return out;
}

// tool_command runs the program with no arguments and both output streams discarded, and it sets
// an explicit child environment. PATH gets the tools folder in front, SSL_CERT_FILE defaults to
// cacert.pem in the tools folder unless the parent already sets it, and other entries are copied.
TEST(ToolCommand, EnvironmentOfTheChild) {
    const ToolSet tools = tool_set("/data/tools");
    const struct {
        std::vector<std::string> parent;
        std::vector<std::string> path;
        std::vector<std::string> cert;
    } cases[] = {
        {{"HOME=/home/u", "PATH=/usr/bin:/bin"}, {"/data/tools:/usr/bin:/bin"},
         {"/data/tools/cacert.pem"}},
        {{"HOME=/home/u"}, {"/data/tools"}, {"/data/tools/cacert.pem"}},
        // The user's bundle wins, even one that does not exist or is empty.
        {{"PATH=/bin", "SSL_CERT_FILE=/nonexistent.pem"}, {"/data/tools:/bin"},
         {"/nonexistent.pem"}},
        {{"PATH=/bin", "SSL_CERT_FILE="}, {"/data/tools:/bin"}, {""}},
        // Names are case-sensitive; duplicates collapse to the first value's result.
        {{"path=/x", "PATH=/a", "PATH=/b"}, {"/data/tools:/a"}, {"/data/tools/cacert.pem"}},
    };
    for (const auto& c : cases) {
        const auto cmd = tool_command(tools.yt_dlp, tools, c.parent);
        EXPECT_EQ(cmd.program, tools.yt_dlp);
        EXPECT_TRUE(cmd.args.empty());
        EXPECT_EQ(cmd.out, orvi::runtime::Stdio::null);
        EXPECT_EQ(cmd.err, orvi::runtime::Stdio::null);
        ASSERT_TRUE(cmd.environment);
        // Exactly one PATH value in the child shows that duplicate parent entries do not carry
        // over as duplicates.
        EXPECT_EQ(values_of(*cmd.environment, "PATH"), c.path) << c.parent.front();
        EXPECT_EQ(values_of(*cmd.environment, "SSL_CERT_FILE"), c.cert) << c.parent.front();
        // Everything else passes through untouched.
        for (const auto& e : c.parent) {
            // These two names are skipped because their values are expected to change; every other
            // parent entry, lowercase path included, must appear verbatim.
            if (e.starts_with("PATH=") || e.starts_with("SSL_CERT_FILE=")) continue;
            EXPECT_NE(std::find(cmd.environment->begin(), cmd.environment->end(), e),
                      cmd.environment->end())
                << e;
        }
    }
}

// A folder containing a colon cannot be joined into a Linux PATH, so PATH stays as inherited;
// SSL_CERT_FILE is still set, because it is a single path and needs no joining.
TEST(ToolCommand, UnjoinableFolderLeavesPathAsInherited) {
    const ToolSet tools = tool_set("/odd:dir/tools");
    const std::vector<std::string> parent = {"PATH=/usr/bin:/bin", "LANG=C"};
    const auto cmd = tool_command(tools.ffmpeg, tools, parent);
    ASSERT_TRUE(cmd.environment);
    EXPECT_EQ(values_of(*cmd.environment, "PATH"), std::vector<std::string>{"/usr/bin:/bin"});
    EXPECT_EQ(values_of(*cmd.environment, "SSL_CERT_FILE"),
              std::vector<std::string>{"/odd:dir/tools/cacert.pem"});
}

}  // namespace
