#pragma once
// The public web-PKI root certificates the program carries for the tools' CA bundle, each
// the complete DER encoding of one certificate. Generated at build time.
#include <span>

namespace orvi::tools {

extern const std::span<const std::span<const unsigned char>> ROOT_CERTIFICATES;

}  // namespace orvi::tools
