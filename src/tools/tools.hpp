#pragma once
// The three video tools: their pinned manifest, and ensure_tools, which makes the tools
// folder current and gives the executables' paths.
#include "config/settings.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_handle.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::tools {

struct ToolSet {
    std::filesystem::path dir;
    std::filesystem::path yt_dlp;
    std::filesystem::path ffmpeg;
    std::filesystem::path deno;
};

struct ArchiveMember {
    std::string path_in_archive;
    std::string file_name;
};

struct ToolDownload {
    std::string url;
    std::vector<ArchiveMember> archive_members;  // empty: the download is the executable
    std::string pin;                             // SHA-256, 64 lowercase hex digits
    std::string file_name;                       // for a direct download; "" for archives
};

using ToolManifest = std::vector<ToolDownload>;

inline constexpr std::string_view FFMPEG_VERSION =
#ifdef _WIN32
    "9.1";
#else
    "7.1.5";
#endif
inline constexpr std::string_view DENO_VERSION = "2.9.8";
inline constexpr std::string_view YTDLP_VERSION = "2026.11.23";

// Whole-request limit of one tool download: connecting, the answer and the entire body.
inline constexpr std::chrono::seconds TOOL_DOWNLOAD_TIMEOUT{600};

// Where ensure_tools takes the tools from. The shipped program uses its own manifest and
// the HTTP client's default trust; tests and local worlds name their own release server
// and the certificate that server presents.
struct ToolSource {
    ToolManifest manifest;
    std::optional<std::filesystem::path> ca_file;
};

// TOOL_MANIFEST of this platform: FFmpeg, Deno, yt-dlp, in that order.
ToolManifest tool_manifest(const Settings& settings);

// The rows' pins in order, joined by "\n", no final line feed.
std::string pins_text(const ToolManifest& manifest);

// The paths of the three executables in a tools folder.
ToolSet tool_set(const std::filesystem::path& tools_dir);

// Makes the tools folder ("tools" in the application's local data folder) current under
// TOOLS_LOCK and gives its ToolSet, or the user-facing message.
runtime::Task<std::expected<ToolSet, std::string>> ensure_tools(const shell::AppHandle& app);
// The same with another manifest (tests, local worlds).
runtime::Task<std::expected<ToolSet, std::string>> ensure_tools(const shell::AppHandle& app,
                                                                const ToolManifest& manifest);
runtime::Task<std::expected<ToolSet, std::string>> ensure_tools(const shell::AppHandle& app,
                                                                const ToolSource& source);

// Writes bytes to target with its extension replaced by "part", then renames that over
// target. The error is the file system's text; the ".part" file is left on failure.
std::expected<void, std::string> write_replacing(const std::filesystem::path& target,
                                                 std::string_view bytes);
// The same, giving the written file exactly these permission bits (installed executables
// get 0755 whatever a left-over ".part" file had).
std::expected<void, std::string> write_replacing(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 std::filesystem::perms mode);

}  // namespace orvi::tools
