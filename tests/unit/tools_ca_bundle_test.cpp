/*
 * Tests the built-in root certificates, and the PEM bundle made from them, against the system CA
 * folder under /usr/share/ca-certificates and against OpenSSL. ROOT_CERTIFICATES holds DER bytes
 * in file-name order, and ca_bundle_text renders them as PEM blocks. write_ca_bundle writes that
 * text to cacert.pem in a given folder, rewriting it only when the content differs and returning
 * the system error text on failure. The machine running these tests needs that folder and the
 * openssl command.
 */
#include "tools/root_certificates.hpp"
#include "tools/tool_env.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using namespace orvi;

// Counts non-overlapping occurrences, because each search resumes after the end of the previous
// match. For example, "aaaa" holds "aa" twice.
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string_view::npos;
         pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

TEST(RootCertificates, TheWholeMozillaListInNameOrder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/usr/share/ca-certificates/mozilla"))
        if (e.path().extension() == ".crt") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The list must follow sorted file-name order, so a system file added or removed shows up as a
    // count or position mismatch. The lower bound of 100 rules out two empty lists matching at
    // zero.
    ASSERT_EQ(tools::ROOT_CERTIFICATES.size(), names.size());
    ASSERT_GT(names.size(), 100u);

    // Each entry is the DER form of the file with the same position in name order.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string pem =
            test::read_file(fs::path("/usr/share/ca-certificates/mozilla") / names[i]);
        // BIO_new_mem_buf takes an int length and reads pem in place, so pem must outlive bio.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
        ASSERT_TRUE(cert) << names[i];
        unsigned char* der = nullptr;
        // With a null output pointer, i2d_X509 allocates the buffer itself, and that buffer has to
        // be released with OPENSSL_free.
        int len = i2d_X509(cert.get(), &der);
        ASSERT_GT(len, 0);
        std::string expected(reinterpret_cast<char*>(der), std::size_t(len));
        OPENSSL_free(der);
        const auto& got = tools::ROOT_CERTIFICATES[i];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), expected)
            << names[i];
    }
}

TEST(CaBundle, PemBlocksThatOpenSslLoads) {
    const std::string& text = tools::ca_bundle_text();
    const std::size_t n = tools::ROOT_CERTIFICATES.size();
    EXPECT_EQ(count(text, "-----BEGIN CERTIFICATE-----\n"), n);
    EXPECT_EQ(count(text, "-----END CERTIFICATE-----\n"), n);
    EXPECT_TRUE(text.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(text.ends_with("-----END CERTIFICATE-----\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("\n\n"), std::string::npos);

    // Base64 lines: 64 characters except the last of a block, which is not empty.
    std::size_t pos = 0;
    std::string previous;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(pos, end - pos);
        if (!line.starts_with("-----")) {
            EXPECT_LE(line.size(), 64u);
            EXPECT_GT(line.size(), 0u);
            EXPECT_EQ(line.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                      std::string::npos);
        }
        // previous is checked only when it is a body line and the current line is not the END
        // marker, so every body line not followed by END must be full length.
        if (!previous.empty() && !previous.starts_with("-----") &&
            !line.starts_with("-----END")) {
            EXPECT_EQ(previous.size(), 64u);
        }
        previous = line;
        pos = end + 1;
    }

    // OpenSSL reads back exactly the built-in DER certificates, in order.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                  BIO_free);
    std::size_t i = 0;
    // PEM_read_bio_X509 returns null at the end of input, which ends the loop. i is checked before
    // indexing, so an extra certificate fails the test instead of reading past the list.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        ASSERT_LT(i, n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(der), std::size_t(len)),
                  std::string(reinterpret_cast<const char*>(tools::ROOT_CERTIFICATES[i].data()),
                              tools::ROOT_CERTIFICATES[i].size()));
        OPENSSL_free(der);
        X509_free(cert);
        ++i;
    }
    EXPECT_EQ(i, n);
}

TEST(CaBundle, WrittenOnlyWhenItDiffers) {
    test::TempDir dir;
    const fs::path file = dir / "cacert.pem";
    ASSERT_TRUE(tools::write_ca_bundle(dir.path()));
    EXPECT_EQ(test::read_file(file), tools::ca_bundle_text());

    // The `openssl` tool accepts the file as a certificate list too.
    const std::string cmd = "openssl crl2pkcs7 -nocrl -certfile '" + file.string() +
                            "' | openssl pkcs7 -print_certs -noout | grep -c '^subject='" +
                            " > '" + (dir / "count").string() + "'";
    // std::system returns only the exit status, so the pipeline writes the number of subject lines
    // to a file, which is then compared with the list size.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(std::stoul(test::read_file(dir / "count")), tools::ROOT_CERTIFICATES.size());

    // Unchanged content: not rewritten, so its mtime stays.
    test::set_mtime_from_now(file, std::chrono::hours(-5));
    const auto before = fs::last_write_time(file);
    ASSERT_TRUE(tools::write_ca_bundle(dir.path()));
    EXPECT_EQ(fs::last_write_time(file), before);

    // A hand edit (or a half-written file) is put right by the next call.
    for (std::string edited : {tools::ca_bundle_text() + "\n",
                               tools::ca_bundle_text().substr(0, 1000), std::string()}) {
        test::write_file(file, edited);
        test::set_mtime_from_now(file, std::chrono::hours(-5));
        ASSERT_TRUE(tools::write_ca_bundle(dir.path()));
        EXPECT_EQ(test::read_file(file), tools::ca_bundle_text());
        EXPECT_NE(fs::last_write_time(file), before);
    }
}

TEST(CaBundle, WriteFailureGivesTheSystemText) {
    test::TempDir dir;
    // "cacert.pem" is a folder: it can neither be read as the bundle nor replaced.
    fs::create_directory(dir / "cacert.pem");
    auto r = tools::write_ca_bundle(dir.path());
    ASSERT_FALSE(r);
    // Errors come back as strings, compared with the message std::system_category gives for the
    // same errno.
    EXPECT_EQ(r.error(), std::error_code(EISDIR, std::system_category()).message());
    // write_ca_bundle does not make the target folder. A missing one fails with ENOENT's text.
    auto missing = tools::write_ca_bundle(dir / "no-such-folder");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()).message());
}

}  // namespace
