// A small HTTP server for PAC files on loopback: it answers every GET with
// the body set last (status 200, Content-Length), or with the status set.
#pragma once

#include "support/net.h"

#include <mutex>
#include <string>

namespace support {

class PacServer {
public:
    explicit PacServer(std::string body);
    uint16_t port() const { return server_.port(); }
    std::string url(const std::string &path = "/proxy.pac") const;
    void set_body(std::string body);
    // A status line's code and text ("404 Not Found"); "" serves the body again.
    void set_failure(std::string status);
    std::size_t requests() const;
    void stop() { server_.stop(); }

private:
    void serve(Connection &conn);
    mutable std::mutex mutex_;
    std::string body_;
    std::string failure_;
    std::size_t requests_ = 0;
    TcpServer server_;  // last: stopped before the body goes away
};

}  // namespace support
