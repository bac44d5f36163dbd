#pragma once
// The one sentence a user sees when a yt-dlp run did not give what was asked of it.
#include <string>
#include <string_view>

namespace orvi::tools {

// "YouTube download failed: {}" with the first standard-error line that mentions "ERROR"
// (trimmed, "ERROR:" prefixes removed, at most 200 characters), or a fallback detail.
std::string describe_ytdlp_failure(std::string_view stderr_bytes);

}  // namespace orvi::tools
