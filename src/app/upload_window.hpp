#pragma once
// The `upload_window` command: sends one downloaded clip to the storage service with a
// single PUT, then deletes the local file.
#include "runtime/runtime.hpp"
#include "shell/app_handle.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvi::app {

inline constexpr std::string_view NOT_OUR_FILE_MESSAGE = "That file isn't one orvi downloaded.";
inline constexpr std::string_view UPLOAD_ADDRESS_MESSAGE = "Unexpected upload address.";

inline constexpr std::chrono::seconds UPLOAD_TIME_LIMIT{2700};
// Largest single read from the clip file; the HTTP client may take several per call.
inline constexpr std::size_t UPLOAD_READ_SIZE = 4096;

// True when `path` and `clip_folder` both resolve to canonical forms (so the file must
// exist) and the folder's components are a leading run of the path's, compared byte for
// byte. The folder itself passes; a sibling whose name merely begins with the folder's
// name does not.
bool check_upload_path(const std::filesystem::path& path,
                       const std::filesystem::path& clip_folder);

// True when `upload_url`, exactly as received, begins with `prefix` byte for byte.
bool check_upload_address(std::string_view upload_url, std::string_view prefix);

// Checks the path and the address, then PUTs the file to `upload_url` as "video/mp4" and
// deletes it whatever became of the upload. A file that fails either check is left alone.
runtime::Task<std::expected<void, std::string>> upload_window(shell::AppHandle app,
                                                              std::string path,
                                                              std::string upload_url);

}  // namespace orvi::app
