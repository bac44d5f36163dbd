#!/usr/bin/env python3
"""Turns a folder of PEM root certificates into a C++ source holding their DER bytes.

Usage: gen_root_certificates.py <folder with *.crt> <output .cpp>

The certificates are taken in the byte order of their file names so that the generated
list, and with it the CA bundle the program writes, is the same on every build machine.
"""
import base64
import os
import re
import sys

BEGIN = "-----BEGIN CERTIFICATE-----"
END = "-----END CERTIFICATE-----"


def der_blocks(text, name):
    blocks = re.findall(re.escape(BEGIN) + r"(.*?)" + re.escape(END), text, re.S)
    if not blocks:
        sys.exit(f"{name}: no certificate")
    for body in blocks:
        der = base64.b64decode("".join(body.split()), validate=True)
        if not der or der[0] != 0x30:
            sys.exit(f"{name}: not a DER certificate")
        yield der


def main():
    folder, out = sys.argv[1], sys.argv[2]
    names = sorted((n for n in os.listdir(folder) if n.endswith(".crt")),
                   key=lambda n: n.encode())
    certs = []
    for n in names:
        with open(os.path.join(folder, n), encoding="ascii") as f:
            certs.extend(der_blocks(f.read(), n))
    if not certs:
        sys.exit(f"{folder}: no certificates")

    lines = [
        "// Generated at build time from the Mozilla root list of Debian's ca-certificates.",
        '#include "tools/root_certificates.hpp"',
        "",
        "namespace orvi::tools {",
        "namespace {",
    ]
    for i, der in enumerate(certs):
        lines.append(f"constexpr unsigned char cert_{i}[{len(der)}] = {{")
        for k in range(0, len(der), 20):
            lines.append("    " + ",".join(str(b) for b in der[k:k + 20]) + ",")
        lines.append("};")
    lines.append("constexpr std::span<const unsigned char> all[] = {")
    for i in range(len(certs)):
        lines.append(f"    cert_{i},")
    lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const std::span<const std::span<const unsigned char>> ROOT_CERTIFICATES{all};")
    lines.append("")
    lines.append("}  // namespace orvi::tools")

    text = "\n".join(lines) + "\n"
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
