#pragma once
// The environment tool processes run in: the tools folder first on PATH and the
// program's own CA bundle, unless the user named one.
#include "runtime/process.hpp"
#include "tools/tools.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace orvi::tools {

// Writes "cacert.pem" in the folder unless it already holds exactly the bundle text.
std::expected<void, std::string> write_ca_bundle(const std::filesystem::path& tools_dir);

// A command for one tool run: no arguments yet, stdin null, stdout/stderr null until the
// caller chooses, the tools environment, its own process group. Reads the program's
// environment; touches no file.
runtime::Command tool_command(const std::filesystem::path& program, const ToolSet& tools);

}  // namespace orvi::tools
