// Real child processes started from tool_command.
#include "runtime/process.hpp"
#include "tools/tool_env.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using namespace orvi;
using namespace std::chrono_literals;

// Pipes both streams so the child's stderr can label a nonzero exit, and waits at most 30 seconds.
// Any outcome other than Finished records a failure and returns an empty string, so the caller's
// comparison fails too.
std::string run_stdout(runtime::Command cmd) {
    cmd.out = runtime::Stdio::piped;
    cmd.err = runtime::Stdio::piped;
    auto outcome = test::run_task(runtime::run_process(std::move(cmd), 30s));
    auto* finished = std::get_if<runtime::Finished>(&outcome);
    if (finished == nullptr) {
        ADD_FAILURE() << "the tool did not finish";
        return {};
    }
    EXPECT_EQ(finished->exit_code, 0u) << finished->err;
    return finished->out;
}

class ToolEnvironment : public ::testing::Test {
protected:
    ToolEnvironment() {
        fs::create_directories(tools.dir);
        // A tool of our own that shadows any system one of the same name.
        test::write_script(tools.ffmpeg, "echo tools-folder-ffmpeg");
        // The fake yt-dlp prints the PATH and SSL_CERT_FILE it got, with "<unset>" when the latter
        // is absent, then its stdin, then runs ffmpeg by bare name. Its last line therefore shows
        // which ffmpeg the PATH lookup finds.
        test::write_script(tools.yt_dlp,
                           "printf 'PATH=%s\\n' \"$PATH\"\n"
                           "printf 'SSL_CERT_FILE=%s\\n' \"${SSL_CERT_FILE-<unset>}\"\n"
                           "printf 'stdin=%s\\n' \"$(cat)\"\n"
                           "ffmpeg\n");
    }
    test::TempDir dir;
    tools::ToolSet tools = tools::tool_set(dir / "tools");
};

TEST_F(ToolEnvironment, TheChildSeesTheToolsFolderFirstAndTheBundle) {
    const char* path = std::getenv("PATH");
    const char* cert = std::getenv("SSL_CERT_FILE");
    // A parent PATH of "/usr/bin" is expected as "<tools dir>:/usr/bin", and an unset one as the
    // tools folder alone.
    const std::string expected_path =
        path != nullptr ? tools.dir.string() + ":" + path : tools.dir.string();
    // A parent SSL_CERT_FILE wins over the folder's cacert.pem.
    const std::string expected_cert =
        cert != nullptr ? cert : (tools.dir / "cacert.pem").string();

    EXPECT_EQ(run_stdout(tools::tool_command(tools.yt_dlp, tools)),
              "PATH=" + expected_path + "\nSSL_CERT_FILE=" + expected_cert +
                  "\nstdin=\ntools-folder-ffmpeg\n");
}

TEST_F(ToolEnvironment, AUserBundleAndAnEmptyPathEntryPassThrough) {
    // The empty entry between "/usr/bin" and "/bin" must survive unchanged, and a bundle path that
    // names no file is still passed through.
    const std::vector<std::string> parent = {"PATH=/usr/bin::/bin", "HOME=/nowhere",
                                             "SSL_CERT_FILE=/no/such/bundle.pem"};
    EXPECT_EQ(run_stdout(tools::tool_command(tools.yt_dlp, tools, parent)),
              "PATH=" + tools.dir.string() + ":/usr/bin::/bin\n"
              "SSL_CERT_FILE=/no/such/bundle.pem\nstdin=\ntools-folder-ffmpeg\n");
}

}  // namespace
