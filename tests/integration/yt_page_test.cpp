// yt_page and fetch_watch_page against real local servers, with a tools folder whose
// yt-dlp is a script that records each run, so that the background prefetch is visible.
#include "app/user_agent.hpp"
#include "app/yt_page.hpp"
#include "support/local_server.hpp"
#include "support/support.hpp"
#include "support/tool_folders.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvi::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LocalServer;
using test::TempDir;

// Polls until pred holds or the deadline passes; gives the last value of pred.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = 20s) {
    // At the deadline, pred is tested once more, so a condition that became true during the last
    // sleep still counts. With the 20 s default and 20 ms sleeps, that is about 1000 polls.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What one GET brought to the server: its target, including the query, and its headers.
struct ReceivedGet {
    std::string target;
    httplib::Headers headers;
};

class YtPageTest : public ::testing::Test {
protected:
    YtPageTest() {
        app.paths.data_home = dir / "data";
        app.paths.cache_home = dir / "cache";
        // A tools folder that ensure_tools takes as current. yt-dlp appends its last
        // argument (the watch address) to a log and prints an empty JSON document.
        test::install_fake_tools(app, "for a; do last=$a; done\n"
                                      "echo \"$last\" >> '" + probe_log.string() + "'\n"
                                      "echo '{}'");

        auto& s = server.server();
        s.Get("/watch", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(page, "text/html; charset=utf-8");
        });
        // The answer's status comes from the path, so /status/404/watch answers 404 with a small
        // HTML body.
        s.Get("/status/(\\d+)/watch", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = std::stoi(req.matches[1]);
            res.set_content("<html>status page</html>", "text/html");
        });
        s.Get("/hop/watch", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // The redirect lands on /status/404/final, so the expected error names that final
            // address, not /hop/watch.
            res.set_redirect("/status/404/final");
        });
        s.Get("/status/404/final", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 404;
        });
        s.Get("/latin1/watch", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // A valid two-byte UTF-8 sequence declared as ISO-8859-1. The matching case shows the
            // body comes back byte for byte.
            res.set_content("caf\xc3\xa9", "text/html; charset=iso-8859-1");
        });
        s.Get("/silent/watch", [this](const httplib::Request& req, httplib::Response&) {
            record(req);
            // Blocks this server thread on the gate, so the client sees an accepted connection but
            // no response.
            gate.wait();  // the answer never comes while the test runs
        });
        s.Get("/stall/watch", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // Announces 1000 bytes but writes only the first 10. It then blocks on the gate and
            // returns false, so the headers arrive and the body stalls.
            res.set_content_provider(
                1000, "text/html", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write("<html>part", 10);
                    gate.wait();
                    return false;
                });
        });
        server.start();
        // The base has no query; yt_page appends ?v=<id>&hl=en, as the first test checks.
        app.settings.watch_page_base = server.url("/watch");
    }

    // Opening the gate in the destructor body frees handler threads blocked in wait. That body
    // runs before the members are destroyed, server first because it is declared last, so its
    // shutdown is not held up.
    ~YtPageTest() override { gate.open(); }

    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        received.push_back({req.target, req.headers});
    }
    std::vector<ReceivedGet> requests() {
        std::lock_guard lock(mutex);
        return received;
    }

    std::string probe_runs() {
        std::ifstream in(probe_log);
        // A log that does not exist yet reads as an empty string, because iterating a failed
        // stream yields nothing.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool probed(const std::string& id) {
        // Matching "?v=<id>" followed by a newline keeps an id from matching a longer id that
        // starts with it.
        return probe_runs().find("?v=" + id + "\n") != std::string::npos;
    }

    std::expected<std::string, std::string> call(const std::string& id) {
        return test::run_task(yt_page(app, id));
    }

    TempDir dir;
    // probe_log is initialised from dir, which works because dir is declared, and so constructed,
    // first.
    fs::path probe_log = dir / "probe-runs.log";
    shell::AppHandle app;
    // Holds server handlers until the test lets them go (at the latest when it ends).
    test::Gate gate{60s};
    // The body served at /watch. Tests replace it between calls.
    std::string page = "<html><title>A video</title></html>";
    std::mutex mutex;
    std::vector<ReceivedGet> received;
    LocalServer server;
};

TEST_F(YtPageTest, RequestsThePageAsABrowserAndStartsThePrefetch) {
    // Ids made only of "-" and "_" show both characters are accepted in any position.
    const std::string ids[] = {"dQw4w9WgXcQ", "-_-_-_-_-_-", "___________"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        auto before = requests().size();
        auto result = call(id);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, page);

        auto got = requests();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().target, "/watch?v=" + id + "&hl=en");
        const auto& h = got.back().headers;
        ASSERT_EQ(h.count("User-Agent"), 1u);
        EXPECT_EQ(h.find("User-Agent")->second, BROWSER_USER_AGENT);
        ASSERT_EQ(h.count("Accept-Language"), 1u);
        EXPECT_EQ(h.find("Accept-Language")->second, "en-US,en;q=0.9");
        ASSERT_EQ(h.count("Cookie"), 1u);
        EXPECT_EQ(h.find("Cookie")->second, "TQBFBXR=ZMQ+3");
        EXPECT_EQ(h.find("Accept")->second, "*/*");

        // The prefetch runs in the background after yt_page returns, so its log line is polled for
        // rather than expected at once.
        EXPECT_TRUE(eventually([&] { return probed(id); })) << probe_runs();
    }
    // The probe reached the watch address without the language parameter, and stored its
    // output as the video's info file.
    EXPECT_TRUE(probe_runs().starts_with(server.url("/watch?v=dQw4w9WgXcQ\n"))) << probe_runs();
    // The info file lands in the app cache's windows folder under info-<id>.json, the same name
    // the maintenance test's fixture uses.
    EXPECT_TRUE(eventually([&] {
        return fs::exists(*app.paths.app_cache_dir() / "windows" / "info-dQw4w9WgXcQ.json");
    }));
}

TEST_F(YtPageTest, AnswersAreJudgedAndDecoded) {
    struct Case {
        std::string base;  // path of the watch-page base on the server
        std::string body;  // served at "/watch"; unused for other bases
        std::expected<std::string, std::string> expected;
    };
    const std::string id = "abcdefghijk";
    const std::string q = "?v=" + id + "&hl=en";
    const Case cases[] = {
        {"/status/404/watch", "",
         std::unexpected("Couldn't open the YouTube page: HTTP status client error (404 Not Found) "
                         "for url (" + server.url("/status/404/watch" + q) + ")")},
        {"/status/503/watch", "",
         std::unexpected("Couldn't open the YouTube page: HTTP status server error "
                         "(503 Service Unavailable) for url (" + server.url("/status/503/watch" + q) + ")")},
        {"/status/400/watch", "",
         std::unexpected("Couldn't open the YouTube page: HTTP status client error (400 Bad Request) "
                         "for url (" + server.url("/status/400/watch" + q) + ")")},
        // The final address after redirects is the one named.
        {"/hop/watch", "",
         std::unexpected("Couldn't open the YouTube page: HTTP status client error (404 Not Found) "
                         "for url (" + server.url("/status/404/final") + ")")},
        // Anything below 400 is a page.
        {"/status/203/watch", "", std::string("<html>status page</html>")},
        {"/watch", "", std::string()},
        {"/watch", "a\xff" "b\xe2\x82" "c\xc0\xaf", std::string("a\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD")},
        {"/watch", "\xef\xbb\xbfstill \xf0\x9f\x8e\xac", std::string("\xef\xbb\xbfstill \xf0\x9f\x8e\xac")},
        // The declared charset is not consulted.
        {"/latin1/watch", "", std::string("caf\xc3\xa9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.body);
        page = c.body;
        app.settings.watch_page_base = server.url(c.base);
        auto result = call(id);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.expected);
        } else {
            // The streamed *result is evaluated only when the assertion fails, which is when
            // result holds a value.
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error(), c.expected.error());
        }
    }
}

TEST_F(YtPageTest, AServerThatNeverAnswersFailsWithThePrefix) {
    // fetch_watch_page takes the base, the id and a timeout directly. Here the timeout is 1 s
    // against a handler that never answers.
    auto result = test::run_task(fetch_watch_page(server.url("/silent/watch"), "abcdefghijk", 1s));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Couldn't open the YouTube page: ")) << result.error();
    // The message must be longer than the prefix, so some cause follows it.
    EXPECT_GT(result.error().size(), WATCH_PAGE_FAILURE_PREFIX.size());
}

TEST_F(YtPageTest, ABodyThatStallsFailsWithoutThePrefix) {
    // The status and headers arrive before the body stalls. The error therefore lacks the prefix,
    // which is reserved for failures to get a response.
    auto result = test::run_task(fetch_watch_page(server.url("/stall/watch"), "abcdefghijk", 1s));
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().starts_with("Couldn't open")) << result.error();
    EXPECT_FALSE(result.error().empty());
    // One request only: the stalled fetch is not retried.
    ASSERT_EQ(requests().size(), 1u);
}

TEST_F(YtPageTest, AnInvalidIdSendsNothingAndStartsNoPrefetch) {
    // The valid ids are 11 characters of letters, digits, "-" and "_". Each case breaks that by
    // length or by one character.
    const std::string bad[] = {
        "",
        "dQw4w9WgXc",      // 10
        "dQw4w9WgXcQQ",    // 12
        "dQw4w9 gXcQ",
        "dQw4w9.gXcQ",
        "dQw4w9+gXcQ",
        "dQw4w9=gXcQ",
        "dQw4w9WgXc\n",
        " dQw4w9WgXc",
        "dQw4w9Wg\xc3\xa9Q",  // 11 bytes, one of them not ASCII
        "dQw4w9Wg%cQ",
        std::string("dQw4w9Wg\0cQ", 11),
    };
    for (const auto& id : bad) {
        auto result = call(id);
        ASSERT_FALSE(result.has_value()) << id;
        EXPECT_EQ(result.error(), "Not a YouTube video id.");
    }
    // No invalid id caused any request to the page server.
    EXPECT_TRUE(requests().empty());

    // A valid call afterwards is probed; by the time its run is logged, a prefetch started
    // by any earlier call would have had the same chance to run.
    ASSERT_TRUE(call("GOODvideo_1").has_value());
    ASSERT_TRUE(eventually([&] { return probed("GOODvideo_1"); }));
    // A further 300 ms gives any stray prefetch time to append to the log before the exact
    // comparison.
    std::this_thread::sleep_for(300ms);
    // The whole log equals the good call's single line, so none of the invalid ids was probed.
    EXPECT_EQ(probe_runs(), server.url("/watch?v=GOODvideo_1\n"));
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(YtPageTest, ThePrefetchStartsEvenWhenTheRequestFails) {
    // Nothing listens at the page's address.
    int dead_port;
    {
        LocalServer gone;
        gone.start();
        // The port comes from a server that is started and destroyed when the block ends, so
        // nothing listens there afterwards.
        dead_port = gone.port();
    }
    app.settings.watch_page_base = "http://127.0.0.1:" + std::to_string(dead_port) + "/watch";
    auto refused = call("failedPage1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Couldn't open the YouTube page: ")) << refused.error();
    EXPECT_TRUE(eventually([&] { return probed("failedPage1"); })) << probe_runs();

    // A 500 status completes the request with an error, and the prefetch still starts.
    app.settings.watch_page_base = server.url("/status/500/watch");
    auto status = call("failedPage2");
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(eventually([&] { return probed("failedPage2"); })) << probe_runs();
}

}  // namespace
}  // namespace orvi::app
