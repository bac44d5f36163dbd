#include "support/tool_folders.hpp"

#include "runtime/process.hpp"
#include "support/support.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <variant>

namespace orvi::test {

fs::path write_ytdlp_wrapper(const fs::path& file) {
    // The for loop expands its word list once, so kept arguments can be appended to "$@" during
    // the loop; shift "$n" then drops the original n. For example, "--js-runtimes deno -f best
    // URL" becomes "-f best URL". exec hands the exit status straight to yt-dlp.
    return write_script(file,
                        "n=$#\n"
                        "skip=0\n"
                        "for a in \"$@\"; do\n"
                        "  if [ \"$skip\" = 1 ]; then skip=0\n"
                        "  elif [ \"$a\" = \"--js-runtimes\" ]; then skip=1\n"
                        "  else set -- \"$@\" \"$a\"; fi\n"
                        "done\n"
                        "shift \"$n\"\n"
                        "exec " + real_ytdlp.string() + " \"$@\"");
}

void make_test_video(const fs::path& file) {
    runtime::Command c;
    c.program = real_ffmpeg;
    c.args = {"-v", "error", "-y", "-f", "lavfi", "-i",
              "testsrc=duration=20:size=320x240:rate=25", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-g",
              "25", "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a",
              "aac", "-shortest", "-movflags", "+faststart", file.string()};
    // Both streams are piped so that finished->err can carry FFmpeg's messages into the exception.
    c.out = runtime::Stdio::piped;
    c.err = runtime::Stdio::piped;
    auto outcome = run_task(runtime::run_process(std::move(c), std::chrono::seconds(120)));
    // Any outcome other than Finished, such as hitting the 120-second limit, ends in the throw
    // below.
    const auto* finished = std::get_if<runtime::Finished>(&outcome);
    if (finished == nullptr) throw std::runtime_error("ffmpeg did not finish");
    if (finished->exit_code != 0)
        throw std::runtime_error("ffmpeg could not make the test video: " + finished->err);
}

namespace {

// The app's tools folder, made, with the pins of its settings.
fs::path current_tools_folder(const shell::AppHandle& app) {
    const fs::path dir = app.paths.app_local_data_dir().value() / "tools";
    fs::create_directories(dir);
    // The pins come from the manifest of app.settings, so they match the settings the app under
    // test was given.
    write_file(dir / ".pins", tools::pins_text(tools::tool_manifest(app.settings)));
    return dir;
}

}  // namespace

tools::ToolSet install_fake_tools(const shell::AppHandle& app, std::string_view ytdlp_body) {
    const tools::ToolSet set = tools::tool_set(current_tools_folder(app));
    write_script(set.yt_dlp, ytdlp_body);
    write_script(set.ffmpeg, "exit 0");
    write_script(set.deno, "exit 0");
    return set;
}

tools::ToolSet install_real_tools(const shell::AppHandle& app) {
    const tools::ToolSet set = tools::tool_set(current_tools_folder(app));
    write_ytdlp_wrapper(set.yt_dlp);
    // create_symlink fails if the name already exists, so this expects a folder that has no tools
    // yet.
    fs::create_symlink(real_ffmpeg, set.ffmpeg);
    fs::create_symlink(real_deno, set.deno);
    return set;
}

std::string recording_script_head(const fs::path& record) {
    // The count is taken after the append, so the first run writes args.1. base drops a trailing
    // literal "%(ext)s": "/out/v.%(ext)s" becomes "/out/v.".
    return "rec='" + record.string() + "'\n" +
           "echo call >> \"$rec/calls\"\n"
           "n=$(wc -l < \"$rec/calls\")\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$rec/args.$n\"\n"
           "for a in \"$@\"; do last=$a; done\n"
           "base=$(printf '%s' \"$last\" | sed 's/%(ext)s$//')\n";
}

std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    // A missing file leaves the stream failed, so the loop never runs and the result is empty.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int count_lines(const fs::path& file) { return static_cast<int>(read_lines(file).size()); }

}  // namespace orvi::test
