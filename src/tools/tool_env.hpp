#pragma once
// The environment tool processes run in: the tools folder first on PATH and the
// program's own CA bundle, unless the user named one.
#include "runtime/process.hpp"
#include "tools/tools.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::tools {

// The PEM text of ROOT_CERTIFICATES: one CERTIFICATE block per certificate, in order,
// base64 lines of 64 characters, line feeds only.
const std::string& ca_bundle_text();

// Writes "cacert.pem" in the folder unless it already holds exactly the bundle text.
std::expected<void, std::string> write_ca_bundle(const std::filesystem::path& tools_dir);

// A command for one tool run: no arguments yet, stdin null, stdout/stderr null until the
// caller chooses, the tools environment, its own process group. Reads the program's
// environment; touches no file.
runtime::Command tool_command(const std::filesystem::path& program, const ToolSet& tools);

// The same against an explicit program environment ("NAME=value" entries).
runtime::Command tool_command(const std::filesystem::path& program, const ToolSet& tools,
                              const std::vector<std::string>& environment);

// Search-path lists.
// Windows: entries separated by ";", a double-quoted stretch may hold ";" (the quotes are
// dropped); joining quotes an entry holding ";" and fails on an entry holding a quote.
std::vector<std::string> split_paths_windows(std::string_view list);
std::optional<std::string> join_paths_windows(const std::vector<std::string>& entries);
// Linux: entries separated by ":"; joining fails on an entry holding ":".
std::vector<std::string> split_paths_linux(std::string_view list);
std::optional<std::string> join_paths_linux(const std::vector<std::string>& entries);

// The child's PATH: the tools folder in front of the program's PATH (nullopt: it has
// none). nullopt when the list cannot be joined: PATH is then left as inherited.
// Windows: no PATH gives the folder and one empty entry ("dir;").
std::optional<std::string> tool_search_path_windows(std::string_view tools_dir,
                                                    std::optional<std::string_view> path);
// Linux: an empty entry would mean the current folder, so no PATH gives the folder alone.
std::optional<std::string> tool_search_path_linux(std::string_view tools_dir,
                                                  std::optional<std::string_view> path);

}  // namespace orvi::tools
