/*
 * Runs a cpp-httplib server, plain or TLS with a certificate made in its own temporary folder, on
 * a loopback port on a background thread. The constructor picks the server type and throws if it
 * is unusable; start() binds and spawns the listen loop; stop(), which the destructor also calls,
 * ends that loop.
 */
#include "support/local_server.hpp"

#include <chrono>
#include <stdexcept>

namespace orvi::test {

LocalServer::LocalServer(Scheme scheme) : scheme_(scheme) {
    if (scheme_ == Scheme::https) {
        cert_ = make_test_certificate(dir_.path());
        server_ = std::make_unique<httplib::SSLServer>(cert_.cert_file.c_str(),
                                                       cert_.key_file.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("test server could not be set up");
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::start() {
    // bind_to_any_port gives a value of 0 or less when binding fails.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is only safe once the loop runs; connections queue in the backlog meanwhile.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalServer::stop() {
    // Without a started thread there is nothing to stop, so calling this twice, or without
    // start(), does nothing.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LocalServer::origin() const {
    // https origins use the host name localhost while http origins use the numeric address.
    return scheme_ == Scheme::https ? "https://localhost:" + std::to_string(port_)
                                    : "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace orvi::test
