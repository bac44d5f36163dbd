#pragma once
// The host parser: domains (through IDNA), IPv4 in all its numeric spellings, IPv6, and
// opaque hosts of non-special schemes. Results are the serialized host.
#include <string>
#include <string_view>

namespace orvi::url::detail {

// Parses input (already free of tabs and newlines, valid UTF-8) and writes the serialized
// host to out: "[v6]" for IPv6, dotted decimal for IPv4, the ASCII domain, or the
// percent-encoded opaque host. Returns false on failure.
bool parse_host(std::string_view input, bool is_opaque, std::string& out);

// "domain to ASCII" with beStrict false: UTS #46 non-transitional processing, then the
// forbidden domain code point check. domain must be valid UTF-8.
bool domain_to_ascii(std::string_view domain, std::string& out);

}  // namespace orvi::url::detail
