#pragma once
// The two yt-dlp runs of a clip download: the metadata probe, cached per video as an info
// file, and the section download; plus the prefetch that warms the info file.
#include "runtime/process.hpp"
#include "shell/app_handle.hpp"
#include "tools/clip_folder.hpp"
#include "tools/tools.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace orvi::tools {

using ToolRun = runtime::ProcessOutcome;

inline constexpr std::chrono::seconds PROBE_TIME_LIMIT{120};
inline constexpr std::chrono::seconds DOWNLOAD_TIME_LIMIT{900};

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
