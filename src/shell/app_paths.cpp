#include "shell/app_handle.hpp"

#include <cstdlib>

namespace orvi::shell {

namespace {
namespace fs = std::filesystem;

// XDG: a variable counts only when it holds an absolute path; otherwise the default
// under $HOME applies.
fs::path xdg_dir(const char* variable, const char* default_below_home) {
    if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return v;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return fs::path(home) / default_below_home;
    return {};
}

std::expected<fs::path, std::string> under(const fs::path& base, const std::string& id,
                                           const char* what) {
    if (base.empty()) return std::unexpected(std::string("unknown path: ") + what);
    return base / id;
}
}  // namespace

AppPaths AppPaths::from_environment() {
    return AppPaths{
        .data_home = xdg_dir("XDG_DATA_HOME", ".local/share"),
        .cache_home = xdg_dir("XDG_CACHE_HOME", ".cache"),
    };
}

std::expected<fs::path, std::string> AppPaths::app_local_data_dir() const {
    return under(data_home, identifier, "local data folder");
}

std::expected<fs::path, std::string> AppPaths::app_cache_dir() const {
    return under(cache_home, identifier, "cache folder");
}

}  // namespace orvi::shell
