#pragma once
// The start-up upkeep: make the tools current, let yt-dlp update itself, and clear old
// entries out of the clip folder. Runs detached; every failure is swallowed.
#include "runtime/runtime.hpp"
#include "shell/app_handle.hpp"

#include <chrono>

namespace orvi::tools {

inline constexpr std::chrono::seconds SELF_UPDATE_TIME_LIMIT{120};
inline constexpr std::chrono::seconds CLIP_MAX_AGE{24 * 60 * 60};

// Takes the handle by value: nobody awaits it.
runtime::Task<void> background_maintenance(
    shell::AppHandle app, std::chrono::milliseconds self_update_limit = SELF_UPDATE_TIME_LIMIT);

}  // namespace orvi::tools
