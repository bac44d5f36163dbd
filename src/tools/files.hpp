#pragma once
// Whole-file reads and writes with the system's error text, for the tools folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::tools {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes. With a mode, the file ends up with
// exactly those permission bits.
std::expected<void, std::string> write_whole_file(
    const std::filesystem::path& path, std::string_view bytes,
    std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace orvi::tools
