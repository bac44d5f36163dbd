#pragma once
// The `yt_page` command: fetches a video's watch page the way a desktop browser would,
// warming the video's info file in the background meanwhile.
#include "runtime/runtime.hpp"
#include "shell/app_handle.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace orvi::app {

inline constexpr std::string_view NOT_VIDEO_ID_MESSAGE = "Not a YouTube video id.";
inline constexpr std::string_view WATCH_PAGE_FAILURE_PREFIX = "Couldn't open the YouTube page: ";
inline constexpr std::chrono::seconds WATCH_PAGE_TIME_LIMIT{20};

// GET watch_page_base + "?v=" + id + "&hl=en" as a browser, with `limit` over the whole
// exchange, and the body decoded as UTF-8 with bad sequences replaced. A failed exchange
// or a 4xx/5xx answer carries the "Couldn't open the YouTube page: " prefix; a body that
// cannot be read in full gives the client's description alone.
runtime::Task<std::expected<std::string, std::string>> fetch_watch_page(
    std::string watch_page_base, std::string video_id,
    std::chrono::milliseconds limit = WATCH_PAGE_TIME_LIMIT);

// Refuses anything but a video id; otherwise starts the detached metadata prefetch and
// then fetches the page.
runtime::Task<std::expected<std::string, std::string>> yt_page(shell::AppHandle app,
                                                               std::string video_id);

}  // namespace orvi::app
