/*
 * Resolves and creates the clip folder under the application's cache folder, makes random file
 * stems, builds yt-dlp output templates from a folder and a stem, and turns a finished clip into
 * JSON. The folder is created on every call, so callers need no setup step before writing into it.
 */
#include "tools/clip_folder.hpp"

#include <boost/json.hpp>
#include <openssl/rand.h>

#include <system_error>

namespace orvi::tools {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> clip_folder(const shell::AppHandle& app) {
    auto cache = app.paths.app_cache_dir();
    if (!cache) return std::unexpected(cache.error());
    fs::path folder = *cache / "windows";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return folder;
}

std::string new_clip_stem() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The system's random source is gone; no stem is safe to hand out.
        std::terminate();
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string stem;
    stem.reserve(16);
    for (unsigned char b : bytes) {
        // Each byte becomes two digits, high nibble first: 0x3f gives "3f", so 8 bytes always give
        // 16 characters.
        stem.push_back(digits[b >> 4]);
        stem.push_back(digits[b & 0x0f]);
    }
    return stem;
}

fs::path output_template(const fs::path& folder, std::string_view stem) {
    return folder / (std::string(stem) + ".%(ext)s");
}

std::string to_json(const ClipResult& clip) {
    boost::json::object o;
    o["path"] = clip.path;
    o["size"] = clip.size;
    return boost::json::serialize(o);
}

}  // namespace orvi::tools
