#pragma once
// Reading single members out of an archive held in memory: zip (stored and Deflate, with
// the CRC-32 check) and tar, also xz-compressed. Errors are the reader's own texts.
#include <expected>
#include <string>
#include <string_view>

namespace orvi::tools {

class MemoryArchive {
public:
    // Fails with the reader's text when the bytes are not an archive it can read.
    // The bytes are not copied: they must outlive the object.
    static std::expected<MemoryArchive, std::string> open(std::string_view bytes);

    struct MemberError {
        enum class Kind {
            lookup,  // no such member, an encrypted member, a damaged header
            read,    // damaged data, a CRC-32 mismatch
        };
        Kind kind;
        std::string text;
    };

    // The member whose path is exactly `path` ("/" separated), read whole.
    std::expected<std::string, MemberError> read_member(std::string_view path) const;

private:
    explicit MemoryArchive(std::string_view bytes) : bytes_(bytes) {}
    std::string_view bytes_;
};

}  // namespace orvi::tools
