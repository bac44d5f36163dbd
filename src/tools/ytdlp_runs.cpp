#include "tools/ytdlp_runs.hpp"

#include "runtime/async_lock.hpp"
#include "runtime/text.hpp"
#include "tools/tool_env.hpp"
#include "tools/ytdlp_failure.hpp"

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

namespace orvi::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROBE_TIMED_OUT = "YouTube took too long to answer.";
constexpr std::string_view DOWNLOAD_TIMED_OUT = "The YouTube download took too long.";
constexpr std::string_view EMPTY_VIDEO = "YouTube sent an empty video.";

std::string not_started(const runtime::NotStarted& n) {
    return "Couldn't start yt-dlp: " + n.error;
}

// One lock per video id, so that a second probe of a video waits and then reuses the info
// file the first one wrote. Entries are never removed; the table lives as long as the
// process (never destroyed, since detached probes may still run while it exits).
struct VideoInfoLocks {
    runtime::AsyncLock table_lock;
    std::map<std::string, std::shared_ptr<runtime::AsyncLock>, std::less<>> by_id;
};

VideoInfoLocks& video_info_locks() {
    static VideoInfoLocks* table = new VideoInfoLocks();
    return *table;
}

runtime::Task<std::shared_ptr<runtime::AsyncLock>> video_lock(std::string_view video_id) {
    VideoInfoLocks& table = video_info_locks();
    auto guard = co_await table.table_lock.lock();
    auto it = table.by_id.find(video_id);
    if (it == table.by_id.end())
        it = table.by_id.emplace(std::string(video_id), std::make_shared<runtime::AsyncLock>())
                 .first;
    co_return it->second;
}

bool info_file_is_fresh_now(const fs::path& info_file) {
    std::error_code ec;
    const auto modified = fs::last_write_time(info_file, ec);
    if (ec) return false;
    return info_file_is_fresh(std::chrono::file_clock::to_sys(modified),
                              std::chrono::system_clock::now());
}

void append_fixed3(std::string& out, double value) {
    // A time has no sign of zero; "-0.000" would read as a time counted from the end.
    if (value == 0.0) value = 0.0;
    // Fixed notation of the largest doubles needs 309 integer digits.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   std::chars_format::fixed, 3);
    if (ec == std::errc()) out.append(buffer, end);
}

// The first entry, in listing order, named "{stem}...mp4".
std::expected<std::optional<fs::path>, std::string> find_clip_file(const fs::path& folder,
                                                                   std::string_view stem) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = runtime::utf8_lossy(it->path().filename().native());
        if (name.starts_with(stem) && name.ends_with(".mp4")) return folder / it->path().filename();
    }
    if (ec) return std::unexpected(ec.message());
    return std::optional<fs::path>();
}

}  // namespace

fs::path info_file_path(const fs::path& clip_folder, std::string_view video_id) {
    return clip_folder / ("info-" + std::string(video_id) + ".json");
}

bool info_file_is_fresh(std::chrono::system_clock::time_point modified,
                        std::chrono::system_clock::time_point now) {
    // Whole ticks, rounded down: a file a fraction of a tick in the future is not fresh.
    const Ticks age = std::chrono::floor<Ticks>(now - modified);
    return age >= Ticks::zero() && age < INFO_FILE_MAX_AGE;
}

std::string section_argument(double start, double end) {
    std::string out = "*";
    append_fixed3(out, start);
    out += '-';
    append_fixed3(out, end);
    return out;
}

std::vector<std::string> probe_arguments(const ToolSet& tools, std::string_view link) {
    return {
        "--ignore-config",
        "--no-playlist",
        "-J",
        "--js-runtimes",
        "deno:" + tools.deno.string(),
        "--",
        std::string(link),
    };
}

std::vector<std::string> download_arguments(const ToolSet& tools, const fs::path& info_file,
                                            const fs::path& output_template, double start,
                                            double end) {
    return {
        "--ignore-config",
        "--no-progress",
        "--load-info-json",
        info_file.string(),
        "-f",
        std::string(FORMAT_SELECTOR),
        "--merge-output-format",
        "mp4",
        "--remux-video",
        "mp4",
        "--download-sections",
        section_argument(start, end),
        "--ffmpeg-location",
        tools.ffmpeg.string(),
        "--js-runtimes",
        "deno:" + tools.deno.string(),
        "-o",
        output_template.string(),
    };
}

runtime::Task<ToolRun> run_with_time_limit(runtime::Command command,
                                           std::chrono::milliseconds limit) {
    // The child runs in its own process group, which the run kills on time-out; so does
    // an FFmpeg that yt-dlp started.
    // Named first: g++ 12 may destroy an argument temporary inside a co_await twice.
    auto running = runtime::run_process(std::move(command), limit);
    co_return co_await std::move(running);
}

runtime::Task<std::expected<fs::path, std::string>> probe_video_info(
    const ToolSet& tools, const fs::path& clip_folder, const std::string& link,
    const std::string& video_id, std::chrono::milliseconds limit) {
    const fs::path info_file = info_file_path(clip_folder, video_id);

    // The table lock is released before the video's lock is awaited.
    const std::shared_ptr<runtime::AsyncLock> lock = co_await video_lock(video_id);
    auto guard = co_await lock->lock();

    if (co_await runtime::run_blocking([&] { return info_file_is_fresh_now(info_file); }))
        co_return info_file;

    runtime::Command command = tool_command(tools.yt_dlp, tools);
    command.args = probe_arguments(tools, link);
    command.out = runtime::Stdio::piped;
    command.err = runtime::Stdio::piped;
    auto running = run_with_time_limit(std::move(command), limit);
    ToolRun run = co_await std::move(running);

    if (auto* n = std::get_if<runtime::NotStarted>(&run)) co_return std::unexpected(not_started(*n));
    if (std::holds_alternative<runtime::TimedOut>(run))
        co_return std::unexpected(std::string(PROBE_TIMED_OUT));
    auto& finished = std::get<runtime::Finished>(run);
    if (finished.exit_code != 0 || finished.out.empty())
        co_return std::unexpected(describe_ytdlp_failure(finished.err));

    auto written = co_await runtime::run_blocking(
        [&] { return write_replacing(info_file, finished.out); });
    if (!written) co_return std::unexpected(written.error());
    co_return info_file;
}

runtime::Task<std::expected<ClipResult, std::string>> download_section(
    const ToolSet& tools, const fs::path& clip_folder, const fs::path& info_file,
    const std::string& stem, double start, double end, std::chrono::milliseconds limit) {
    runtime::Command command = tool_command(tools.yt_dlp, tools);
    command.args =
        download_arguments(tools, info_file, output_template(clip_folder, stem), start, end);
    command.out = runtime::Stdio::null;
    command.err = runtime::Stdio::piped;
    auto running = run_with_time_limit(std::move(command), limit);
    ToolRun run = co_await std::move(running);

    if (auto* n = std::get_if<runtime::NotStarted>(&run)) co_return std::unexpected(not_started(*n));
    if (std::holds_alternative<runtime::TimedOut>(run))
        co_return std::unexpected(std::string(DOWNLOAD_TIMED_OUT));
    const auto& finished = std::get<runtime::Finished>(run);

    // Whatever the exit code, the folder tells whether a clip came out.
    co_return co_await runtime::run_blocking([&]() -> std::expected<ClipResult, std::string> {
        auto found = find_clip_file(clip_folder, stem);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(describe_ytdlp_failure(finished.err));
        const fs::path& clip = **found;
        std::error_code ec;
        if (finished.exit_code != 0) {
            fs::remove(clip, ec);
            return std::unexpected(describe_ytdlp_failure(finished.err));
        }
        const std::uintmax_t size = fs::file_size(clip, ec);
        if (ec) return std::unexpected(ec.message());
        if (size < MIN_CLIP_BYTES) {
            fs::remove(clip, ec);
            return std::unexpected(std::string(EMPTY_VIDEO));
        }
        return ClipResult{runtime::utf8_lossy(clip.native()), static_cast<std::uint64_t>(size)};
    });
}

runtime::Task<void> prefetch_video_info(shell::AppHandle app, std::string video_id) {
    auto tools = co_await ensure_tools(app);
    if (!tools) co_return;
    auto folder = co_await runtime::run_blocking([&] { return clip_folder(app); });
    if (!folder) co_return;
    const std::string link = app.settings.watch_page_base + "?v=" + video_id;
    // Only the info file matters; its outcome is nobody's business.
    (void)co_await probe_video_info(*tools, *folder, link, video_id);
}

}  // namespace orvi::tools
