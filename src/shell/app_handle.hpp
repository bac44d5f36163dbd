#pragma once
// What command bodies and background tasks receive instead of globals: the build's
// settings and the resolver for the application's own folders.
#include "config/settings.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace orvi::shell {

inline constexpr std::string_view APP_IDENTIFIER = "online.velquin.desktop";

// Per-user folders, resolved the XDG way: $XDG_DATA_HOME or ~/.local/share for local data,
// $XDG_CACHE_HOME or ~/.cache for the cache, each joined with the identifier.
struct AppPaths {
    std::filesystem::path data_home;   // empty: could not be resolved
    std::filesystem::path cache_home;  // empty: could not be resolved
    std::string identifier{APP_IDENTIFIER};

    // Reads XDG_DATA_HOME, XDG_CACHE_HOME and HOME once.
    static AppPaths from_environment();

    std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
    std::expected<std::filesystem::path, std::string> app_cache_dir() const;
};

struct AppHandle {
    Settings settings;
    AppPaths paths;
};

}  // namespace orvi::shell
