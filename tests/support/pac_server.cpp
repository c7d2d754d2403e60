/*
 * Serves a PAC file over loopback: the TcpServer hands each connection to serve, which reads one
 * request header, answers once and returns. The body, the failure status and the request count are
 * shared between the test thread's setters and the server's handlers, so every access holds
 * mutex_.
 */
#include "support/pac_server.h"

namespace support {

PacServer::PacServer(std::string body)
    : body_(std::move(body)), server_([this](Connection &conn) { serve(conn); })
{
}

std::string PacServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void PacServer::set_body(std::string body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
    failure_.clear();
}

void PacServer::set_failure(std::string status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::move(status);
}

std::size_t PacServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void PacServer::serve(Connection &conn)
{
    std::string request;
    bool eof = false;
    // Reading stops at the blank line ending the header, at end of stream or when the server is
    // stopping; each receive waits at most 5 s.
    while (request.find("\r\n\r\n") == std::string::npos && !eof && !conn.stop_requested())
        request += receive_some(conn, milliseconds(5000), &eof);
    // A header that never completed gets no reply and is not counted as a request.
    if (request.find("\r\n\r\n") == std::string::npos)
        return;
    std::string reply;
    {
        // The reply is built under the lock from one consistent body and status, and sent after
        // the lock is released.
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        if (!failure_.empty())
            reply = "HTTP/1.1 " + failure_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        else
            reply = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                    std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    }
    send_all(conn.fd, reply);
}

}  // namespace support
