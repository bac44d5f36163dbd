#pragma once
// The two yt-dlp runs of a clip download: the metadata probe, cached per video as an info
// file, and the section download; plus the prefetch that warms the info file.
#include "runtime/process.hpp"
#include "shell/app_handle.hpp"
#include "tools/clip_folder.hpp"
#include "tools/tools.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <ratio>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::tools {

using ToolRun = runtime::ProcessOutcome;

inline constexpr std::chrono::seconds PROBE_TIME_LIMIT{120};
inline constexpr std::chrono::seconds DOWNLOAD_TIME_LIMIT{900};

// Prefers native-HLS H.264 up to 720 lines, then loosens step by step.
inline constexpr std::string_view FORMAT_SELECTOR =
    "bv*[protocol=m3u8_native][vcodec^=avc1][height<=720]+ba[protocol=m3u8_native]/"
    "bv*[vcodec^=avc1][height<=720][fps<=30]+ba[ext=m4a]/b[height<=720][ext=mp4]/"
    "bv*[height<=720]+ba/b[height<=720]/b";

// A clip file below this size holds no usable video.
inline constexpr std::uintmax_t MIN_CLIP_BYTES = 10'000;

// An info file is reused while younger than two hours, counted in 100 ns ticks.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
inline constexpr Ticks INFO_FILE_MAX_AGE{72'000'000'000};

// "info-{id}.json" in the clip folder.
std::filesystem::path info_file_path(const std::filesystem::path& clip_folder,
                                     std::string_view video_id);

// Fresh when 0 <= now - modified < two hours; a modification time in the future is not.
bool info_file_is_fresh(std::chrono::system_clock::time_point modified,
                        std::chrono::system_clock::time_point now);

// yt-dlp's --download-sections value: "*{start}-{end}", each with exactly three decimals,
// correctly rounded, never in exponent form.
std::string section_argument(double start, double end);

// The probe's arguments: metadata of one video as JSON on standard output.
std::vector<std::string> probe_arguments(const ToolSet& tools, std::string_view link);

// The section download's arguments, ending with "-o" and the attempt's output template.
std::vector<std::string> download_arguments(const ToolSet& tools,
                                            const std::filesystem::path& info_file,
                                            const std::filesystem::path& output_template,
                                            double start, double end);

// Runs a prepared command, killing its whole process tree when the limit passes.
runtime::Task<ToolRun> run_with_time_limit(runtime::Command command,
                                           std::chrono::milliseconds limit);

// Gives the path of a fresh "info-{id}.json" in the clip folder, probing with yt-dlp when
// there is none. Probes of one video id never run side by side.
runtime::Task<std::expected<std::filesystem::path, std::string>> probe_video_info(
    const ToolSet& tools, const std::filesystem::path& clip_folder, const std::string& link,
    const std::string& video_id, std::chrono::milliseconds limit = PROBE_TIME_LIMIT);

// Downloads the window [start, end] as "{stem}.mp4" in the clip folder.
runtime::Task<std::expected<ClipResult, std::string>> download_section(
    const ToolSet& tools, const std::filesystem::path& clip_folder,
    const std::filesystem::path& info_file, const std::string& stem, double start, double end,
    std::chrono::milliseconds limit = DOWNLOAD_TIME_LIMIT);

// Makes the tools current and probes the video's watch page; every failure is dropped.
// Takes its arguments by value: it runs detached.
runtime::Task<void> prefetch_video_info(shell::AppHandle app, std::string video_id);

}  // namespace orvi::tools
