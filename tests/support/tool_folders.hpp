#pragma once
// Tools folders for the tests and benchmarks that run yt-dlp: stand-in scripts that record
// how they were called, or the real tools installed on this machine.
#include "shell/app_handle.hpp"
#include "tools/tools.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::test {

namespace fs = std::filesystem;

// The real tools: Debian's yt-dlp and FFmpeg, Deno from the npm package.
inline const fs::path real_ytdlp = "/usr/bin/yt-dlp";
inline const fs::path real_ffmpeg = "/usr/bin/ffmpeg";
inline const fs::path real_ffprobe = "/usr/bin/ffprobe";
inline const fs::path real_deno = fs::path(ORVI_NPM_BIN) / "deno";

// Writes a script that runs the real yt-dlp. Debian's predates "--js-runtimes": the script
// drops that option and its value and passes the rest.
fs::path write_ytdlp_wrapper(const fs::path& file);

// 20 s of test pattern and tone, H.264/AAC, a keyframe every second, index at the front.
void make_test_video(const fs::path& file);

// Fills the app's tools folder so that ensure_tools finds it current (the pins of the
// app's settings) and asks nothing: yt-dlp a script with the given body, ffmpeg and deno
// scripts that exit 0.
tools::ToolSet install_fake_tools(const shell::AppHandle& app, std::string_view ytdlp_body);

// The same with the real tools: the yt-dlp wrapper and links to FFmpeg and Deno.
tools::ToolSet install_real_tools(const shell::AppHandle& app);

// The start of a stand-in yt-dlp script that records its runs in the folder `record`: the
// Nth run (counted by the lines of "calls") writes its arguments, one a line, to "args.N".
// After it, $rec is the record folder, $n the run's number, $last the last argument and
// $base the output template without "%(ext)s".
std::string recording_script_head(const fs::path& record);

// The lines of a text file; none when it is missing.
std::vector<std::string> read_lines(const fs::path& file);
int count_lines(const fs::path& file);

}  // namespace orvi::test
