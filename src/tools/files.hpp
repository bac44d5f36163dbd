#pragma once
// Whole-file reads and writes with the system's error text, for the tools folder.
#include <cstddef>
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

// For a freshly reserved buffer of many megabytes that is about to be filled: asks the
// kernel for huge pages and maps them in one go, instead of one page fault per 4 KiB
// while filling (which costs more than the copy itself on some virtual machines).
// Only an optimisation: failures are ignored.
void prepare_large_buffer(void* data, std::size_t size);

}  // namespace orvi::tools
