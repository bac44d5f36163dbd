/*
 * Builds, per platform, the list of tool downloads (FFmpeg, Deno, yt-dlp, in that order in both
 * branches) from the settings' release origin. Each row carries its URL, the archive members to
 * extract, a SHA-256 pin and, for a direct download, the file name. pins_text joins the pins into
 * one text, and tool_set maps a tools folder to the executables' paths, whose names match the
 * rows' installed file names.
 */
#include "tools/tools.hpp"


namespace orvi::tools {

namespace {

#ifdef _WIN32
// Appended by exe(); empty on Linux, so tool names stay bare there.
constexpr std::string_view EXE = ".exe";
#else
constexpr std::string_view EXE = "";
#endif

std::string str(std::string_view s) { return std::string(s); }
// exe("ffmpeg") gives "ffmpeg.exe" on Windows and "ffmpeg" elsewhere.
std::string exe(std::string_view tool) { return str(tool) + str(EXE); }

}  // namespace

#ifdef _WIN32

ToolManifest tool_manifest(const Settings& settings) {
    const std::string& origin = settings.tool_release_origin;
    // The same name is the zip's file name and the folder inside it that holds bin/ffmpeg.exe, so
    // the URL and the member path always agree.
    const std::string build_folder = "ffmpeg-" + str(FFMPEG_VERSION) + "-essentials_build";
    // Rows with archive members are extracted and keep file_name empty; the yt-dlp row is the
    // executable itself, saved as "yt-dlp.exe", the name tool_set gives it.
    return {
        ToolDownload{
            .url = origin + "/" + settings.ffmpeg_builds_owner + "/" +
                   settings.ffmpeg_builds_repo + "/releases/download/" + str(FFMPEG_VERSION) +
                   "/" + build_folder + ".zip",
            .archive_members = {{build_folder + "/bin/ffmpeg.exe", "ffmpeg.exe"}},
            .pin = "b9bbbb3acece000cbeec994f856649354e52c773807841e78908374b24d658fd",
            .file_name = "",
        },
        ToolDownload{
            .url = origin + "/denoland/deno/releases/download/v" + str(DENO_VERSION) +
                   "/deno-x86_64-pc-windows-msvc.zip",
            .archive_members = {{"deno.exe", "deno.exe"}},
            .pin = "cba84b26e0df5ae7f74fc66b86a95b866872a86292ebd84fa1e959927edd93bf",
            .file_name = "",
        },
        ToolDownload{
            .url = origin + "/yt-dlp/yt-dlp/releases/download/" + str(YTDLP_VERSION) +
                   "/yt-dlp.exe",
            .archive_members = {},
            .pin = "622ed48023cac1daa52a3bf3a6ac38f03514de214b5f0fa069389fd0f6d17e5c",
            .file_name = "yt-dlp.exe",
        },
    };
}

#else

// The Linux releases: a static FFmpeg build (tar.xz), Deno's zip and yt-dlp's
// self-contained executable. The FFmpeg build folder names the exact autobuild.
ToolManifest tool_manifest(const Settings& settings) {
    const std::string& origin = settings.tool_release_origin;
    // Used both in the download's file name and as the prefix of the member path inside the
    // tarball.
    const std::string build_folder =
        "ffmpeg-n" + str(FFMPEG_VERSION) + "-12-g1fdbca85aa-linux64-gpl-7.1";
    // yt-dlp_linux is saved as "yt-dlp", matching tool_set's exe("yt-dlp") on Linux.
    return {
        ToolDownload{
            .url = origin +
                   "/BtbN/FFmpeg-Builds/releases/download/autobuild-2026-07-31-14-10/" +
                   build_folder + ".tar.xz",
            .archive_members = {{build_folder + "/bin/ffmpeg", "ffmpeg"}},
            .pin = "c1e6caf48923dd8e6bc5e54d51ba70c321175b8162ae9c414c392990e72f0e79",
            .file_name = "",
        },
        ToolDownload{
            .url = origin + "/denoland/deno/releases/download/v" + str(DENO_VERSION) +
                   "/deno-x86_64-unknown-linux-gnu.zip",
            .archive_members = {{"deno", "deno"}},
            .pin = "e890975bc2549807bbcc0b584ffafda72cc7c93349dd99c80483dd784f6c4609",
            .file_name = "",
        },
        ToolDownload{
            .url = origin + "/yt-dlp/yt-dlp/releases/download/" + str(YTDLP_VERSION) +
                   "/yt-dlp_linux",
            .archive_members = {},
            .pin = "249ddb058234276bc449b9cd9492aad9f133bda5923c61a9e39983ae114ef17d",
            .file_name = "yt-dlp",
        },
    };
}

#endif

std::string pins_text(const ToolManifest& manifest) {
    std::string text;
    // Example: pins a, b, c give "a\nb\nc"; an empty manifest gives "".
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        if (i > 0) text.push_back('\n');
        text += manifest[i].pin;
    }
    return text;
}

ToolSet tool_set(const std::filesystem::path& tools_dir) {
    // Only joins paths; nothing checks that the files exist.
    return ToolSet{
        .dir = tools_dir,
        .yt_dlp = tools_dir / exe("yt-dlp"),
        .ffmpeg = tools_dir / exe("ffmpeg"),
        .deno = tools_dir / exe("deno"),
    };
}

}  // namespace orvi::tools
