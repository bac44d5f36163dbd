#pragma once
// Every outside address the program talks to. The shipped program uses build_settings();
// tests and the local test world construct their own value and pass it down.
#include <string>
#include <vector>

namespace orvi {

struct Settings {
    std::string service_domain;                     // SERVICE_DOMAIN
    std::string partner_domain;                     // PARTNER_DOMAIN
    std::vector<std::string> accepted_video_hosts;  // ACCEPTED_VIDEO_HOSTS, lower case
    std::string short_link_host;                    // SHORT_LINK_HOST
    std::string watch_page_base;                    // WATCH_PAGE_BASE
    std::string storage_upload_prefix;              // STORAGE_UPLOAD_PREFIX
    std::string tool_release_origin;                // TOOL_RELEASE_ORIGIN
    std::string ffmpeg_builds_owner;                // FFMPEG_BUILDS_OWNER
    std::string ffmpeg_builds_repo;                 // FFMPEG_BUILDS_REPO
};

// The values fixed when the program was configured.
Settings build_settings();

}  // namespace orvi
