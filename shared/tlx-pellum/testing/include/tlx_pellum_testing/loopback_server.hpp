// A scriptable HTTP server on 127.0.0.1 standing in for the configurator in tests: each path
// answers what the test scripted (status, body, delay, a dropped connection) and counts its hits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tlx_pellum_testing {

struct Reply {
    int status { 200 };
    std::string body;
    std::string content_type { "application/json" };
    std::vector<std::pair<std::string, std::string>> headers;
    /// Held back this long before answering; cut short when the server stops.
    std::chrono::milliseconds delay { 0 };
    /// Closes the connection without any answer.
    bool drop { false };

    static Reply json(std::string body, int status = 200)
    {
        Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }
    static Reply dropped()
    {
        Reply reply;
        reply.drop = true;
        return reply;
    }
    static Reply delayed(std::chrono::milliseconds delay, std::string body)
    {
        auto reply = json(std::move(body));
        reply.delay = delay;
        return reply;
    }
    static Reply typed(std::string content_type, std::string body)
    {
        auto reply = json(std::move(body));
        reply.content_type = std::move(content_type);
        return reply;
    }
    static Reply redirect(int status, std::string location)
    {
        Reply reply;
        reply.status = status;
        reply.content_type.clear();
        reply.headers.emplace_back("Location", std::move(location));
        return reply;
    }
};

struct Received {
    std::string method;
    std::string path;
    /// Header names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;

    bool has_header(std::string const& name) const { return headers.contains(name); }
};

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    /// "http://127.0.0.1:{port}", without a trailing slash.
    std::string url() const;
    std::uint16_t port() const { return m_port; }

    /// Scripts the answers of a path, one per request in order; the last one repeats.
    /// A path nobody scripted answers 404.
    void on(std::string const& path, std::vector<Reply> replies);
    void on(std::string const& path, Reply reply) { on(path, std::vector<Reply> { std::move(reply) }); }

    std::size_t hits(std::string const& path) const;
    std::size_t total_hits() const;
    std::vector<Received> received() const;

private:
    void accept_loop();
    void serve(int fd);
    Reply next_reply(std::string const& path);

    int m_listen_fd { -1 };
    int m_wake_pipe[2] { -1, -1 };
    std::uint16_t m_port { 0 };
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopping_cv;
    bool m_stopping { false };
    std::map<std::string, std::deque<Reply>> m_routes;
    std::map<std::string, std::size_t> m_hits;
    std::vector<Received> m_received;
    std::vector<std::thread> m_workers;
};

/// A loopback address that refuses every connection for as long as it lives. Its port is bound
/// and never listened on: a connection gets a reset, and, unlike the port of a server that has
/// just ended, no other socket on the machine can be given the port while it is held.
class RefusingAddress {
public:
    RefusingAddress();
    ~RefusingAddress();
    RefusingAddress(RefusingAddress const&) = delete;
    RefusingAddress& operator=(RefusingAddress const&) = delete;

    /// "http://127.0.0.1:{port}", without a trailing slash.
    std::string url() const;

private:
    int m_fd { -1 };
    std::uint16_t m_port { 0 };
};

} // namespace tlx_pellum_testing
