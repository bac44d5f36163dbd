#include "tools/archive.hpp"

#include "tools/files.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>

namespace orvi::tools {

namespace {

struct ReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

// Only the formats the tool releases come in; anything else is "unrecognized".
std::expected<Reader, std::string> open_reader(std::string_view bytes) {
    Reader a(archive_read_new());
    if (!a) return std::unexpected(std::string("cannot allocate an archive reader"));
    archive_read_support_format_zip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_xz(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        const char* text = archive_error_string(a.get());
        return std::unexpected(std::string(text != nullptr ? text : "unreadable archive"));
    }
    return a;
}

std::string error_text(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

const char* entry_path(archive_entry* entry) {
    if (const char* p = archive_entry_pathname_utf8(entry)) return p;
    return archive_entry_pathname(entry);
}

}  // namespace

std::expected<MemoryArchive, std::string> MemoryArchive::open(std::string_view bytes) {
    auto reader = open_reader(bytes);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return MemoryArchive(bytes);
}

std::expected<std::string, MemoryArchive::MemberError> MemoryArchive::read_member(
    std::string_view path) const {
    using Kind = MemberError::Kind;
    auto reader = open_reader(bytes_);
    if (!reader) return std::unexpected(MemberError{Kind::lookup, std::move(reader.error())});
    archive* a = reader->get();

    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            return std::unexpected(MemberError{Kind::lookup, "file not found in archive"});
        if (r < ARCHIVE_WARN)
            return std::unexpected(MemberError{Kind::lookup, error_text(a, "damaged header")});
        const char* name = entry_path(entry);
        if (name != nullptr && std::string_view(name) == path) break;
    }

    if (archive_entry_is_encrypted(entry)) {
        // Asking for the data gives the reader's own words for why it cannot decrypt.
        char probe[1];
        la_ssize_t n = archive_read_data(a, probe, sizeof probe);
        return std::unexpected(MemberError{
            Kind::lookup, n < 0 ? error_text(a, "encrypted member") : "encrypted member"});
    }

    std::string content;
    try {
        // The header's size is only a hint: reserve for it when it is plausible for the
        // archive's own size, and let the buffer grow otherwise.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) / 16 <= bytes_.size()) {
            const auto size = static_cast<std::size_t>(archive_entry_size(entry));
            try {
                content.reserve(size);
                prepare_large_buffer(content.data(), size);
            } catch (const std::bad_alloc&) {
            }
        }
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            // A warning here is how the zip reader reports a CRC-32 mismatch: a failure too.
            // The reader only finds out that it cannot decode a member's compression method
            // when first asked for its data ("Unsupported ZIP compression method (9: ...)"):
            // then the member cannot be had at all, as with an encrypted one.
            if (r != ARCHIVE_OK) {
                std::string text = error_text(a, "damaged member");
                const bool unsupported =
                    content.empty() && text.find("Unsupported") != std::string::npos;
                return std::unexpected(
                    MemberError{unsupported ? Kind::lookup : Kind::read, std::move(text)});
            }
            // Sparse tar members leave holes between blocks: they read as zeros.
            if (offset > static_cast<la_int64_t>(content.size()))
                content.resize(static_cast<std::size_t>(offset), '\0');
            content.append(static_cast<const char*>(block), size);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(MemberError{Kind::read, "out of memory"});
    } catch (const std::length_error&) {
        return std::unexpected(MemberError{Kind::read, "out of memory"});
    }
    return content;
}

}  // namespace orvi::tools
