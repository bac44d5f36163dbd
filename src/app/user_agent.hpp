#pragma once
// How the program identifies itself: the window as a desktop browser carrying the
// program's token, the watch-page fetch as the same browser without it.
#include <string_view>

namespace orvi::app {

inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/142.0.0.0 Safari/537.36 Edg/142.0.0.0";

inline constexpr std::string_view WINDOW_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/142.0.0.0 Safari/537.36 Edg/142.0.0.0 orviDesktop/0.1.2";

static_assert(BROWSER_USER_AGENT.size() == 125);
static_assert(WINDOW_USER_AGENT.size() == 143);
static_assert(WINDOW_USER_AGENT.substr(0, BROWSER_USER_AGENT.size()) == BROWSER_USER_AGENT);

}  // namespace orvi::app
