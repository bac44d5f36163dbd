#include "app/yt_window.hpp"

#include "app/clip_request.hpp"
#include "tools/tools.hpp"
#include "tools/ytdlp_runs.hpp"

#include <system_error>

namespace orvi::app {

namespace fs = std::filesystem;

runtime::Task<std::expected<tools::ClipResult, std::string>> yt_window(
    shell::AppHandle app, std::string url, double start, double end) {
    if (auto ok = check_clip_link(url, app.settings); !ok) co_return std::unexpected(ok.error());
    if (auto ok = check_clip_window(start, end); !ok) co_return std::unexpected(ok.error());

    // The tools are made current before the link is searched for an id, so that even a
    // link without one leaves the tools installed.
    auto tools = co_await tools::ensure_tools(app);
    if (!tools) co_return std::unexpected(tools.error());
    auto folder = co_await runtime::run_blocking([&] { return tools::clip_folder(app); });
    if (!folder) co_return std::unexpected(folder.error());

    const auto video_id = extract_video_id(url, app.settings);
    if (!video_id) co_return std::unexpected(std::string(NO_VIDEO_ID_MESSAGE));

    std::string last_error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A failing probe is final: asking the site again would fail the same way.
        auto info_file = co_await tools::probe_video_info(*tools, *folder, url, *video_id);
        if (!info_file) co_return std::unexpected(info_file.error());

        const std::string stem = tools::new_clip_stem();
        auto clip = co_await tools::download_section(*tools, *folder, *info_file, stem, start, end);
        if (clip) co_return std::move(*clip);

        // Stale metadata (expired stream addresses) is the usual cause; the next attempt
        // probes afresh.
        co_await runtime::run_blocking([&] {
            std::error_code ec;
            fs::remove(*info_file, ec);
        });
        last_error = std::move(clip.error());
    }
    co_return std::unexpected(std::move(last_error));
}

}  // namespace orvi::app
