#include <tlx_pellum_testing/loopback_server.hpp>

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tlx_pellum_testing {

namespace {

std::string lower(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string_view reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    // A status not listed gets the generic phrase, e.g. 418 is sent as "HTTP/1.1 418 Status".
    default: return "Status";
    }
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE; an error or a
        // zero-byte send ends the loop with the rest unsent.
        auto written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A proxy from the developer's environment must not take the loopback requests.
void keep_loopback_off_proxies()
{
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

// Binds `fd` to 127.0.0.1 on a port the system picks and returns that port, or 0 on failure.
std::uint16_t bind_loopback(int fd)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001u) /* 127.0.0.1 */;
    // Port 0 lets the system pick a free port, which getsockname then reads back into address.
    address.sin_port = 0;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, generic, length) != 0 || ::getsockname(fd, generic, &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

std::string loopback_url(std::uint16_t port)
{
    return fmt::format("http://127.0.0.1:{}", port);
}

} // namespace

LoopbackServer::LoopbackServer()
{
    keep_loopback_off_proxies();
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_port = bind_loopback(m_listen_fd);
    // The acceptor thread starts only after the socket listens and the wake pipe exists, since
    // accept_loop polls both.
    if (m_port == 0 || ::listen(m_listen_fd, 64) != 0 || ::pipe2(m_wake_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
    m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopping_cv.notify_all();
    // Any byte written to the pipe makes poll in accept_loop return so that the loop can exit.
    [[maybe_unused]] auto written = ::write(m_wake_pipe[1], "x", 1);
    // The acceptor is joined before the worker list is taken, so no new worker can be added after
    // the swap.
    m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        // Workers are joined outside the lock, because serve needs m_mutex to finish.
        workers.swap(m_workers);
    }
    for (auto& worker : workers)
        worker.join();
    ::close(m_listen_fd);
    ::close(m_wake_pipe[0]);
    ::close(m_wake_pipe[1]);
}

std::string LoopbackServer::url() const
{
    return loopback_url(m_port);
}

void LoopbackServer::on(std::string const& path, std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    // Replaces any earlier script for the path; an empty vector leaves an empty queue, which
    // answers 404.
    m_routes[path] = std::deque<Reply>(replies.begin(), replies.end());
}

std::size_t LoopbackServer::hits(std::string const& path) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_hits.find(path);
    return found == m_hits.end() ? 0 : found->second;
}

std::size_t LoopbackServer::total_hits() const
{
    std::lock_guard lock(m_mutex);
    return m_received.size();
}

std::vector<Received> LoopbackServer::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

Reply LoopbackServer::next_reply(std::string const& path)
{
    // Called only from serve, with m_mutex already held.
    auto found = m_routes.find(path);
    if (found == m_routes.end() || found->second.empty())
        {
        Reply missing = Reply::json("no such path", 404);
        missing.content_type = "text/plain";
        return missing;
    }
    auto reply = found->second.front();
    // The last reply is never popped, so a script of a 500 then a 200 answers 500 once and 200 to
    // every later request.
    if (found->second.size() > 1)
        found->second.pop_front();
    return reply;
}

void LoopbackServer::accept_loop()
{
    while (true) {
        pollfd fds[2] = { { m_listen_fd, POLLIN, 0 }, { m_wake_pipe[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Once the wake pipe is readable the loop ends, even if a connection is also waiting.
        if (fds[1].revents != 0)
            return;
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // The worker owns fd and closes it after serve returns, whether or not an answer was sent.
        m_workers.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void LoopbackServer::serve(int fd)
{
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    // Reads until the blank line after the headers; a connection closed before then gets no answer
    // and is not recorded.
    while (header_end == std::string::npos) {
        auto got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            return;
        data.append(buffer, static_cast<std::size_t>(got));
        header_end = data.find("\r\n\r\n");
    }

    Received request;
    auto head = std::string_view(data).substr(0, header_end);
    auto line_end = head.find("\r\n");
    auto request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    request.method = std::string(request_line.substr(0, first_space));
    // For "GET /layout?x=1 HTTP/1.1" the method is "GET" and the path is "/layout?x=1", so a
    // scripted path must include any query string.
    request.path = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    auto rest = line_end == std::string_view::npos ? std::string_view {} : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        auto line = rest.substr(0, end);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto value = line.substr(colon + 1);
            // Only leading spaces of a value are trimmed, and a header repeated later overwrites
            // the earlier value.
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            request.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
        }
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 2);
    }
    std::size_t content_length = 0;
    if (auto found = request.headers.find("content-length"); found != request.headers.end())
        content_length = static_cast<std::size_t>(std::strtoull(found->second.c_str(), nullptr, 10));
    request.body = data.substr(header_end + 4);
    while (request.body.size() < content_length) {
        auto got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            return;
        request.body.append(buffer, static_cast<std::size_t>(got));
    }

    Reply reply;
    {
        std::unique_lock lock(m_mutex);
        ++m_hits[request.path];
        m_received.push_back(request);
        reply = next_reply(request.path);
        if (reply.delay.count() > 0)
            m_stopping_cv.wait_for(lock, reply.delay, [this] { return m_stopping; });
    }
    // A dropped reply writes nothing; the worker then closes the socket.
    if (reply.drop)
        return;

    std::string answer = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: {}\r\n", reply.status,
        reason(reply.status), reply.body.size());
    // Redirect replies clear content_type, so they carry no Content-Type header.
    if (!reply.content_type.empty())
        answer += fmt::format("Content-Type: {}\r\n", reply.content_type);
    for (auto const& [name, value] : reply.headers)
        answer += fmt::format("{}: {}\r\n", name, value);
    answer += "\r\n";
    answer += reply.body;
    write_all(fd, answer);
}

RefusingAddress::RefusingAddress()
{
    keep_loopback_off_proxies();
    // Without SO_REUSEADDR: a socket that asks for it could otherwise share a port that nothing
    // listens on.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_port = bind_loopback(m_fd);
    if (m_port == 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        if (m_fd >= 0)
            ::close(m_fd);
        throw std::runtime_error("refusing address: cannot bind on 127.0.0.1");
    }
}

RefusingAddress::~RefusingAddress()
{
    ::close(m_fd);
}

std::string RefusingAddress::url() const
{
    return loopback_url(m_port);
}

} // namespace tlx_pellum_testing
