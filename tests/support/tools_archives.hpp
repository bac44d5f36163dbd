#pragma once
// Builds the kinds of release files the video tools come in, in memory: zip archives with
// stored and Deflate members, and tar.xz archives. Header-only: used by the tools tests
// and the tools benchmark.
#include "support/support.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::test {

struct ArchiveFile {
    std::string path;
    std::string content;
    bool stored = false;     // zip only: stored instead of Deflate
    bool directory = false;  // a folder entry; content is ignored
};

namespace detail {

struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

inline la_ssize_t append_to_string(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

inline void check(archive* a, int r, const char* what) {
    if (r < ARCHIVE_WARN) {
        const char* e = archive_error_string(a);
        throw std::runtime_error(std::string(what) + ": " + (e ? e : "?"));
    }
}

inline void write_entries(archive* a, const std::vector<ArchiveFile>& files, bool zip) {
    for (const auto& f : files) {
        if (zip)
            check(a,
                  f.stored ? archive_write_zip_set_compression_store(a)
                           : archive_write_zip_set_compression_deflate(a),
                  "compression");
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                        archive_entry_free);
        archive_entry_set_pathname(e.get(), f.path.c_str());
        archive_entry_set_mtime(e.get(), 1'700'000'000, 0);
        if (f.directory) {
            archive_entry_set_filetype(e.get(), AE_IFDIR);
            archive_entry_set_perm(e.get(), 0755);
            archive_entry_set_size(e.get(), 0);
        } else {
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_perm(e.get(), 0755);
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(f.content.size()));
        }
        check(a, archive_write_header(a, e.get()), "header");
        if (!f.directory && !f.content.empty()) {
            la_ssize_t n = archive_write_data(a, f.content.data(), f.content.size());
            if (n != static_cast<la_ssize_t>(f.content.size())) check(a, ARCHIVE_FATAL, "data");
        }
    }
}

}  // namespace detail

// A zip archive. With a passphrase every member is encrypted (traditional PKWARE).
inline std::string make_zip(const std::vector<ArchiveFile>& files,
                            const char* passphrase = nullptr) {
    std::string out;
    std::unique_ptr<archive, detail::WriterFree> a(archive_write_new());
    detail::check(a.get(), archive_write_set_format_zip(a.get()), "zip");
    if (passphrase != nullptr) {
        detail::check(a.get(), archive_write_set_options(a.get(), "zip:encryption=zipcrypt"),
                      "encryption");
        detail::check(a.get(), archive_write_set_passphrase(a.get(), passphrase), "passphrase");
    }
    archive_write_set_bytes_in_last_block(a.get(), 1);
    detail::check(a.get(),
                  archive_write_open(a.get(), &out, nullptr, detail::append_to_string, nullptr),
                  "open");
    detail::write_entries(a.get(), files, true);
    detail::check(a.get(), archive_write_close(a.get()), "close");
    return out;
}

// A ustar archive compressed with xz at the given preset.
inline std::string make_tar_xz(const std::vector<ArchiveFile>& files, int level = 6) {
    std::string out;
    std::unique_ptr<archive, detail::WriterFree> a(archive_write_new());
    detail::check(a.get(), archive_write_set_format_pax_restricted(a.get()), "tar");
    detail::check(a.get(), archive_write_add_filter_xz(a.get()), "xz");
    std::string level_option = "xz:compression-level=" + std::to_string(level);
    detail::check(a.get(), archive_write_set_options(a.get(), level_option.c_str()), "level");
    archive_write_set_bytes_in_last_block(a.get(), 1);
    detail::check(a.get(),
                  archive_write_open(a.get(), &out, nullptr, detail::append_to_string, nullptr),
                  "open");
    detail::write_entries(a.get(), files, false);
    detail::check(a.get(), archive_write_close(a.get()), "close");
    return out;
}

inline std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Replaces every stored copy of the member's CRC-32 (local header or data descriptor,
// and central directory) with a wrong value, leaving the data itself intact.
inline std::string with_wrong_crc(std::string zip, std::string_view member_content) {
    const std::uint32_t crc = crc32_of(member_content);
    const std::uint32_t wrong = crc ^ 0x00FF00FFu;
    const char from[4] = {char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
    const char to[4] = {char(wrong), char(wrong >> 8), char(wrong >> 16), char(wrong >> 24)};
    int replaced = 0;
    for (std::size_t pos = zip.find(std::string_view(from, 4)); pos != std::string::npos;
         pos = zip.find(std::string_view(from, 4), pos + 4)) {
        zip.replace(pos, 4, to, 4);
        ++replaced;
    }
    if (replaced == 0) throw std::runtime_error("CRC not found in the zip");
    return zip;
}

// Rewrites the compression method of the (only) member, in its local header and its
// central directory entry, leaving the data as it is.
inline std::string with_compression_method(std::string zip, std::uint16_t method) {
    int rewritten = 0;
    for (const auto& [signature, offset] : {std::pair{std::string_view("PK\x03\x04"), 8},
                                            std::pair{std::string_view("PK\x01\x02"), 10}}) {
        for (std::size_t pos = zip.find(signature); pos != std::string::npos;
             pos = zip.find(signature, pos + 4)) {
            zip[pos + offset] = char(method & 0xFF);
            zip[pos + offset + 1] = char(method >> 8);
            ++rewritten;
        }
    }
    if (rewritten != 2) throw std::runtime_error("expected one member in the zip");
    return zip;
}

}  // namespace orvi::test
