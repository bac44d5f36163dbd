#pragma once
// The yt_window command: a window of at most 15 minutes of one video, as an MP4 file in
// the clip folder.
#include "runtime/runtime.hpp"
#include "shell/app_handle.hpp"
#include "tools/clip_folder.hpp"

#include <expected>
#include <string>

namespace orvi::app {

runtime::Task<std::expected<tools::ClipResult, std::string>> yt_window(
    shell::AppHandle app, std::string url, double start, double end);

}  // namespace orvi::app
