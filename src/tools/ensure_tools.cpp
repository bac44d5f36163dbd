/*
 * Makes sure the pinned video tools are present under the local data folder's "tools" directory.
 * ensure_tools takes a process-wide lock, creates the folder, writes the CA bundle, then compares
 * the ".pins" file with the manifest's pins text and checks that the three executables exist. If
 * anything differs, install_pass downloads each manifest row, checks its SHA-256 against the pin,
 * and writes the file directly or extracts the listed archive members. ".pins" is written only
 * after every row has succeeded, so an interrupted pass is redone in full on the next call.
 * write_replacing writes through a ".part" sibling and then renames it over the target.
 */
#include "tools/tools.hpp"

#include "runtime/async_lock.hpp"
#include "runtime/http.hpp"
#include "tools/archive.hpp"
#include "tools/digest.hpp"
#include "tools/files.hpp"
#include "tools/tool_env.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace orvi::tools {

namespace fs = std::filesystem;

namespace {

// rwxr-xr-x, that is 0755.
constexpr fs::perms EXECUTABLE_MODE = fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec;

// One install pass at a time in the whole process. Never destroyed, so a detached task
// still holding it at exit does not touch a dead object.
runtime::AsyncLock& tools_lock() {
    static auto* lock = new runtime::AsyncLock();
    return *lock;
}

// The underlying error sits inside a sentence meant for the user.
std::string download_failure(const std::string& error) {
    return "Couldn't download the video tools (" + error +
           "). Check your connection and try again.";
}

// ".pins" equal to the pins text and the three executables present.
bool is_current(const std::expected<std::string, std::string>& pins, const std::string& expected,
                const ToolSet& tools) {
    // A missing or unreadable ".pins" counts as not current, so a fresh folder always gets a full
    // install.
    if (!pins || *pins != expected) return false;
    std::error_code ec;
    // The error_code overload makes a failed stat count as an absent file instead of throwing.
    for (const fs::path* exe : {&tools.yt_dlp, &tools.ffmpeg, &tools.deno}) {
        if (!fs::is_regular_file(*exe, ec)) return false;
    }
    return true;
}

// Rows are handled in manifest order and the first failure ends the pass; files already written
// stay in place, but ".pins" is not updated, so the next call repeats the whole pass.
runtime::Task<std::expected<void, std::string>> install_pass(const ToolSource& source,
                                                              const ToolSet& tools,
                                                              const std::string& pins) {
    runtime::HttpOptions options;
    options.timeout = TOOL_DOWNLOAD_TIMEOUT;
    if (source.ca_file) options.ca_file = *source.ca_file;
    auto client = runtime::HttpClient::create(std::move(options));
    if (!client) co_return std::unexpected(std::move(client.error()));

    for (const ToolDownload& row : source.manifest) {
        auto download = client->get(row.url);
        auto response = co_await std::move(download);
        if (!response) co_return std::unexpected(download_failure(response.error()));
        // The status is judged against the URL that answered after redirects, and falls back to
        // the requested URL when none is reported.
        const std::string& answered_url =
            response->final_url.empty() ? row.url : response->final_url;
        if (auto failure = runtime::status_failure(response->status, answered_url))
            co_return std::unexpected(download_failure(*failure));
        // A body error is returned as it stands, without the download_failure wrapping.
        if (response->body_error) co_return std::unexpected(std::move(*response->body_error));

        const std::string body = std::move(response->body);
        // sha256_hex yields lowercase hex, so a pin only matches when it is written in lowercase.
        if (sha256_hex(body) != row.pin)
            co_return std::unexpected("A video tool download didn't match its checksum (" +
                                      row.url + ").");

        // A row without members is the executable itself, stored under row.file_name.
        if (row.archive_members.empty()) {
            auto written = write_replacing(tools.dir / row.file_name, body, EXECUTABLE_MODE);
            if (!written) co_return std::unexpected(std::move(written.error()));
            continue;
        }

        auto archive = MemoryArchive::open(body);
        if (!archive) co_return std::unexpected(std::move(archive.error()));
        for (const ArchiveMember& member : row.archive_members) {
            auto content = archive->read_member(member.path_in_archive);
            if (!content) {
                // Lookup failures are prefixed with the member path, so the message names the
                // member that could not be found. Read failures pass through unchanged.
                if (content.error().kind == MemoryArchive::MemberError::Kind::lookup)
                    co_return std::unexpected(member.path_in_archive + ": " +
                                              content.error().text);
                co_return std::unexpected(std::move(content.error().text));
            }
            auto written =
                write_replacing(tools.dir / member.file_name, *content, EXECUTABLE_MODE);
            if (!written) co_return std::unexpected(std::move(written.error()));
        }
    }

    // Written last, after every download and extraction has succeeded, so ".pins" never vouches
    // for a partial install.
    const fs::path pins_file = tools.dir / ".pins";
    // Closures handed to run_blocking capture by reference: GCC 12 destroys a closure
    // passed as a temporary inside a co_await expression twice, harmless only when its
    // destruction is trivial. The frame keeps the referenced locals alive meanwhile.
    auto written =
        co_await runtime::run_blocking([&] { return write_whole_file(pins_file, pins); });
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::expected<void, std::string>{};
}

}  // namespace

runtime::Task<std::expected<ToolSet, std::string>> ensure_tools(const shell::AppHandle& app,
                                                                const ToolSource& source) {
    auto local_data = app.paths.app_local_data_dir();
    if (!local_data) co_return std::unexpected(std::move(local_data.error()));
    const ToolSet tools = tool_set(*local_data / "tools");

    // The guard is held until this coroutine returns, so two callers never write the same ".part"
    // files at once. The second caller then finds ".pins" current and returns early.
    runtime::AsyncLock::Guard guard = co_await tools_lock().lock();

    std::error_code ec;
    fs::create_directories(tools.dir, ec);
    if (ec) co_return std::unexpected(ec.message());

    // The bundle is rewritten on every call, even when the tools are already current.
    if (auto bundle = write_ca_bundle(tools.dir); !bundle)
        co_return std::unexpected(std::move(bundle.error()));

    const std::string pins = pins_text(source.manifest);
    const fs::path pins_file = tools.dir / ".pins";
    // The read runs on the blocking pool, so no worker thread waits on the disk.
    auto installed = co_await runtime::run_blocking([&] { return read_whole_file(pins_file); });
    if (is_current(installed, pins, tools)) co_return tools;

    auto pass = co_await install_pass(source, tools, pins);
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    co_return tools;
}

// This overload is for a caller-given manifest and uses the default CA store.
runtime::Task<std::expected<ToolSet, std::string>> ensure_tools(const shell::AppHandle& app,
                                                                const ToolManifest& manifest) {
    // A named local: g++ 12 destroys a brace-initialised temporary inside a co_await twice.
    const ToolSource source{.manifest = manifest, .ca_file = {}};
    co_return co_await ensure_tools(app, source);
}

runtime::Task<std::expected<ToolSet, std::string>> ensure_tools(const shell::AppHandle& app) {
    // The manifest comes from the build's settings.
    const ToolSource source{.manifest = tool_manifest(app.settings), .ca_file = std::nullopt};
    co_return co_await ensure_tools(app, source);
}

namespace {

std::expected<void, std::string> write_through_part(const fs::path& target,
                                                    std::string_view bytes,
                                                    std::optional<fs::perms> mode) {
    // replace_extension swaps any existing extension, so "deno" gives "deno.part".
    fs::path part = target;
    part.replace_extension("part");
    if (auto written = write_whole_file(part, bytes, mode); !written) return written;
    // Replaces an existing target on every system (the C rename does not on Windows).
    std::error_code ec;
    // Within one folder on POSIX, rename replaces the target in one step: a reader sees the old
    // file or the new one, never a half-written one.
    fs::rename(part, target, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace

std::expected<void, std::string> write_replacing(const fs::path& target, std::string_view bytes,
                                                 fs::perms mode) {
    return write_through_part(target, bytes, mode);
}

std::expected<void, std::string> write_replacing(const fs::path& target,
                                                 std::string_view bytes) {
    return write_through_part(target, bytes, std::nullopt);
}

}  // namespace orvi::tools
