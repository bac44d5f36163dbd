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
#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>

namespace orvi::tools {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A moment as whole seconds and nanoseconds, as the file system keeps it, so that any
// stored time compares without overflowing a nanosecond count (files may be dated past 2262).
struct Moment {
    std::int64_t sec;
    std::int64_t nsec;
    friend auto operator<=>(const Moment&, const Moment&) = default;
};

Moment moment(system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const auto sec = std::chrono::floor<std::chrono::seconds>(ns);
    return {sec.count(), (ns - sec).count()};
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
    const Moment cutoff = moment(system_clock::now() - CLIP_MAX_AGE);
    const int fd = dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) return;  // the end, or a listing error: either way we stop
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (Moment{st.st_mtim.tv_sec, st.st_mtim.tv_nsec} < cutoff) unlinkat(fd, name, 0);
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
        auto running = runtime::run_process(std::move(update), self_update_limit);
        co_await std::move(running);
    }

    // Resolving the folder may create it: file-system work, so off the workers.
    auto resolve = [&app] { return clip_folder(app); };
    auto resolving = runtime::run_blocking(std::move(resolve));
    auto folder = co_await std::move(resolving);
    if (!folder) co_return;
    // By reference: see ensure_tools.cpp on closures inside co_await expressions.
    co_await runtime::run_blocking([&] { remove_old_entries(*folder); });
}

}  // namespace orvi::tools
