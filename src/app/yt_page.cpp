#include "app/yt_page.hpp"

#include "app/clip_request.hpp"
#include "app/user_agent.hpp"
#include "runtime/http.hpp"
#include "runtime/text.hpp"
#include "tools/ytdlp_runs.hpp"

#include <vector>

namespace orvi::app {

runtime::Task<std::expected<std::string, std::string>> fetch_watch_page(
    std::string watch_page_base, std::string video_id, std::chrono::milliseconds limit) {
    auto client = runtime::HttpClient::create(runtime::HttpOptions{
        .timeout = limit,
        .user_agent = std::string(BROWSER_USER_AGENT),
    });
    if (!client) co_return std::unexpected(client.error());

    // The id is letters, digits, '-' and '_' only, so it goes into the query as it is.
    std::string url = watch_page_base + "?v=" + video_id + "&hl=en";
    // Awaited things are named first: g++ 12 destroys some temporaries inside a co_await
    // expression twice.
    std::vector<runtime::HttpHeader> headers;
    headers.push_back({"Accept-Language", "en-US,en;q=0.9"});
    headers.push_back({"Cookie", "TQBFBXR=ZMQ+3"});
    auto exchange = client->get(url, std::move(headers));
    auto answer = co_await std::move(exchange);
    if (!answer) co_return std::unexpected(std::string(WATCH_PAGE_FAILURE_PREFIX) + answer.error());
    if (auto failure = runtime::status_failure(answer->status, answer->final_url))
        co_return std::unexpected(std::string(WATCH_PAGE_FAILURE_PREFIX) + *failure);
    if (answer->body_error) co_return std::unexpected(*answer->body_error);
    co_return runtime::utf8_lossy(std::move(answer->body));
}

runtime::Task<std::expected<std::string, std::string>> yt_page(shell::AppHandle app,
                                                               std::string video_id) {
    if (!is_video_id(video_id)) co_return std::unexpected(std::string(NOT_VIDEO_ID_MESSAGE));
    // Started first so that the probe runs while the page is on its way; nobody waits for
    // it, and it holds its own copies of the handle and the id.
    auto executor = co_await runtime::asio::this_coro::executor;
    auto prefetch = tools::prefetch_video_info(app, video_id);
    runtime::spawn_detached(executor, std::move(prefetch));
    auto fetch = fetch_watch_page(app.settings.watch_page_base, std::move(video_id));
    co_return co_await std::move(fetch);
}

}  // namespace orvi::app
