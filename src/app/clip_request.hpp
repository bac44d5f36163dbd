#pragma once
// The pure checks of a clip request: which links may be clipped, which windows are
// allowed, and where in a link the video id stands.
#include "config/settings.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::app {

inline constexpr std::string_view CLIP_LINK_MESSAGE = "Only YouTube links download on your computer.";
inline constexpr std::string_view CLIP_WINDOW_MESSAGE =
    "Choose a part of the video up to 15 minutes long.";
inline constexpr std::string_view NO_VIDEO_ID_MESSAGE = "That isn't a YouTube video link.";

// Exactly 11 bytes, each an ASCII letter, digit, "-" or "_".
bool is_video_id(std::string_view text);

// An absolute http(s) link whose host, lower-cased and without one leading "www.", is one
// of the accepted video hosts.
std::expected<void, std::string> check_clip_link(std::string_view link, const Settings& settings);

// start >= 0 and 0.5 <= end - start <= 900; anything involving NaN is refused.
std::expected<void, std::string> check_clip_window(double start, double end);

// The video id a link names: the first path segment on the short-link host, else the
// first "v" query pair, else the segment after "live", "embed" or "shorts".
std::optional<std::string> extract_video_id(std::string_view link, const Settings& settings);

}  // namespace orvi::app
