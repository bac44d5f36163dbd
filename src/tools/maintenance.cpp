#include "tools/maintenance.hpp"

#include "runtime/process.hpp"
#include "tools/clip_folder.hpp"
#include "tools/tool_env.hpp"
#include "tools/tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orvi::tools {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

system_clock::time_point modified(const struct stat& st) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Removes every entry last modified before the cutoff. Symbolic links are judged by
// their own time and removed themselves, never their targets; sub-folders cannot be
// removed this way and stay.
void remove_old_entries(const fs::path& folder) {
    struct Close {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, Close> dir(opendir(folder.c_str()));
    if (!dir) return;
    const auto cutoff = system_clock::now() - CLIP_MAX_AGE;
    const int fd = dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) return;  // the end, or a listing error: either way we stop
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (modified(st) < cutoff) unlinkat(fd, name, 0);
    }
}

}  // namespace

runtime::Task<void> background_maintenance(shell::AppHandle app,
                                           std::chrono::milliseconds self_update_limit) {
    if (auto tools = co_await ensure_tools(app)) {
        runtime::Command update = tool_command(tools->yt_dlp, *tools);
        update.args = {"-U"};
        update.out = runtime::Stdio::null;
        update.err = runtime::Stdio::null;
        // Whatever the update does, including running past its limit (then its process
        // tree is killed), the clean-up below still runs.
        co_await runtime::run_process(std::move(update), self_update_limit);
    }

    auto folder = clip_folder(app);
    if (!folder) co_return;
    // By reference: see ensure_tools.cpp on closures inside co_await expressions.
    co_await runtime::run_blocking([&] { remove_old_entries(*folder); });
}

}  // namespace orvi::tools
