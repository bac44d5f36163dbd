/*
 * Implements the shared test helpers: one process-wide runtime, self-removing temp folders, file
 * and script writers, a /proc liveness check, a splitmix64 byte generator, a self-signed OpenSSL
 * certificate and a median. The generator's state is passed by reference and advances once per 8
 * bytes, and write_random_file works in 1 MiB chunks, a multiple of 8. So a file it writes holds
 * exactly the bytes random_bytes gives for the same size and seed.
 */
#include "support/support.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

namespace orvi::test {

runtime::Runtime& shared_runtime() {
    // Allocated with new and never deleted, so no destructor runs at program exit; the
    // function-local static builds it on the first call, with two threads.
    static auto* rt = new runtime::Runtime(2);
    return *rt;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvi-test-XXXXXX").string();
    // mkdtemp creates the folder and rewrites the XXXXXX in the string's own buffer, so tmpl holds
    // the created name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Every error goes into ec, so the destructor never throws, even when the folder is already
    // gone.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal works.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped because fs::permissions would otherwise change the permissions of
        // the link's target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open also leaves the stream bad, so this one check reports both a failed open and a
    // failed write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path write_script(const fs::path& path, std::string_view body) {
    write_file(path, std::string("#!/bin/sh\n") + std::string(body) + "\n");
    // Replaces the whole mode: the owner gets rwx, the group r-x, others nothing.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

void set_mtime_from_now(const fs::path& path, std::chrono::seconds offset) {
    // Uses the clock of file_time_type so the offset is applied in the same time base that
    // last_write_time takes.
    auto t = fs::file_time_type::clock::now() + offset;
    fs::last_write_time(path, t);
}

bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself contain ')' or spaces, so the last ')' is
    // searched for; the state letter sits two characters after it. For "123 (sh) Z 1" the ')' is
    // at index 7 and line[9] is 'Z'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    return line[close + 2] != 'Z';
}

void fill_pseudo_random(std::span<char> buf, std::uint64_t& state) {
    // splitmix64
    for (std::size_t i = 0; i < buf.size(); i += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // A short tail still uses a whole step: a 10-byte buffer advances state twice and copies 8
        // then 2 bytes, in host byte order.
        std::memcpy(buf.data() + i, &z, std::min<std::size_t>(8, buf.size() - i));
    }
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::string s(size, '\0');
    // seed is a by-value parameter, so the caller's value is left untouched.
    fill_pseudo_random(s, seed);
    return s;
}

void write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed,
                       const std::function<void(std::span<const char>)>& each_chunk) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 << 20);
    for (std::uint64_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        const std::span<char> piece(chunk.data(), n);
        fill_pseudo_random(piece, seed);
        out.write(piece.data(), static_cast<std::streamsize>(n));
        // The callback sees each piece after it has been handed to the stream.
        if (each_chunk) each_chunk(piece);
        left -= n;
    }
    // Stream errors stick, so one check after the loop covers every write; a size of 0 just leaves
    // an empty, truncated file.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

TestCertificate make_test_certificate(const fs::path& folder) {
    // The unique_ptrs free the key and certificate on every throw below.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test key");
    X509_set_version(cert.get(), 2);
    std::random_device rd;
    // Masked to 31 bits so the random serial is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(rd() & 0x7fffffff));
    // Valid from one hour ago until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer is the subject itself and the certificate is signed below with its own key, which
    // makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    auto add_ext = [&](int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is passed as both issuer and subject of the extension context.
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext == nullptr) throw std::runtime_error("cannot add a certificate extension");
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    add_ext(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    add_ext(NID_basic_constraints, "critical,CA:TRUE");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the test certificate");

    TestCertificate out{folder / "test-cert.pem", folder / "test-key.pem"};
    // The file is closed before the result is checked, so a failing writer does not leave it open.
    auto write_pem = [](const fs::path& p, auto&& writer) {
        FILE* f = std::fopen(p.c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("cannot write " + p.string());
        bool ok = writer(f);
        std::fclose(f);
        if (!ok) throw std::runtime_error("cannot write " + p.string());
    };
    write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
    write_pem(out.key_file, [&](FILE* f) {
        // The key is written unencrypted: no cipher and no passphrase.
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return out;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Takes values by copy so sorting leaves the caller's vector as it was. {3,1,2} gives 2;
    // {4,1,3,2} sorts to {1,2,3,4} and gives (2+3)/2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace orvi::test
