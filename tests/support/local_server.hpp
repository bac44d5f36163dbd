#pragma once
// A cpp-httplib server on 127.0.0.1 and an ephemeral port, plain or TLS, running on its
// own thread for the life of the object. Register handlers through server() before
// start().
#include "support/support.hpp"

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace orvi::test {

class LocalServer {
public:
    enum class Scheme { http, https };

    explicit LocalServer(Scheme scheme = Scheme::http);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    httplib::Server& server() { return *server_; }
    // Binds, starts the listening thread and waits until it accepts connections.
    void start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://localhost:PORT", without a trailing slash.
    std::string origin() const;
    std::string url(std::string_view path) const { return origin() + std::string(path); }
    // The CA file that makes a client trust this server (https only).
    const fs::path& ca_file() const { return cert_.cert_file; }

private:
    Scheme scheme_;
    TempDir dir_;
    TestCertificate cert_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace orvi::test
