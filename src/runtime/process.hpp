#pragma once
// Child processes with a time limit. The child runs in its own process group so that a
// time-out or an abandoned run ends the whole tree it started, not just the direct child.
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvi::runtime {

enum class Stdio { null, piped };

// A prepared command that has not been started. Standard input is always the null device.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Full environment as "NAME=value" entries; nullopt inherits the program's own.
    std::optional<std::vector<std::string>> environment;
    Stdio out = Stdio::null;
    Stdio err = Stdio::null;
};

// The process could not be started, or its output could not be read.
struct NotStarted {
    std::string error;  // the system's description, e.g. "No such file or directory"
};
// The limit passed first; the process tree was killed and partial output dropped.
struct TimedOut {};
struct Finished {
    std::uint32_t exit_code = 0;  // for a child ended by a signal: 128 + the signal number
    std::string out;              // captured standard output (empty unless piped)
    std::string err;              // captured standard error (empty unless piped)
};
using ProcessOutcome = std::variant<NotStarted, TimedOut, Finished>;

// Starts the command, reads its piped streams to their ends while waiting for the exit,
// and kills its process group when the limit passes. If the awaiting task is destroyed
// while the child runs, the group is killed too.
Task<ProcessOutcome> run_process(Command command, std::chrono::milliseconds limit);

// The program's own environment as "NAME=value" entries, in order.
std::vector<std::string> current_environment();

}  // namespace orvi::runtime
