#include "shell/app_handle.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace orvi::shell {

namespace {
namespace fs = std::filesystem;

// $HOME, or the home folder the password database gives when the program was started
// without one (as GLib does); empty when neither is an absolute path.
fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// XDG: a variable counts only when it holds an absolute path; otherwise the default
// under the home folder applies.
fs::path xdg_dir(const char* variable, const char* default_below_home) {
    if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return v;
    if (fs::path home = home_dir(); !home.empty()) return home / default_below_home;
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
