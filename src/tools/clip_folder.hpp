#pragma once
// The clip folder: downloaded clips, yt-dlp's partial files and cached video information.
#include "shell/app_handle.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace orvi::tools {

// The application's cache folder joined with "windows", created with its parents.
// Nothing is cached: every caller resolves it afresh.
std::expected<std::filesystem::path, std::string> clip_folder(const shell::AppHandle& app);

// 16 lowercase hex digits from 8 bytes of a cryptographically secure source.
std::string new_clip_stem();

// yt-dlp's output template for one attempt: the folder joined with "{stem}.%(ext)s".
std::filesystem::path output_template(const std::filesystem::path& folder,
                                      std::string_view stem);

struct ClipResult {
    std::string path;  // UTF-8
    std::uint64_t size = 0;
};

// {"path": ..., "size": ...}, in that order.
std::string to_json(const ClipResult& clip);

}  // namespace orvi::tools
