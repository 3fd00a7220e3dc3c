// Test-only loopback HTTP server: answers GET requests from the embedded asset table exactly as the
// shell's custom scheme does (same fallbacks, content types and policy header), so a browser can
// load the interface. Prints "http://127.0.0.1:<port>/" once it listens; stops when stdin closes.
//   tarnell_asset_server [port]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tarnell_config/assets.hpp>

namespace {

// Caps how much of a request is read while waiting for the blank line that ends the headers.
constexpr std::size_t kMaxRequest = 16 * 1024;

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE, and any error ends the write silently.
void send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void answer(int fd, tarnell_config::EmbeddedAssets const& assets, std::string const& policy)
{
    // The five-second receive timeout stops a silent client from blocking the single-threaded
    // accept loop.
    timeval timeout { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[4096];
    // Reads until the header terminator or the size cap; at the cap, the first line is parsed from
    // what arrived.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
        auto const got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    auto const line_end = request.find("\r\n");
    // With no line break, the line is empty, both space searches fail and the reply is 405.
    std::string_view line(request.data(), line_end == std::string::npos ? 0 : line_end);
    auto const first = line.find(' ');
    auto const second = line.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos || line.substr(0, first) != "GET") {
        send_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string_view path = line.substr(first + 1, second - first - 1);
    // The query and fragment are cut off so that only the path is looked up in the asset table.
    if (auto query = path.find_first_of("?#"); query != std::string_view::npos)
        path = path.substr(0, query);

    auto const response = tarnell_config::serve_asset(assets, path);
    if (!response) {
        send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                                   "Cache-Control: no-store\r\nConnection: close\r\n",
                                   response->content_type, response->bytes.size());
    // Only HTML pages carry the policy header, as in the shell's scheme handler.
    if (response->content_type == "text/html")
        head += fmt::format("Content-Security-Policy: {}\r\n", policy);
    head += "\r\n";
    send_all(fd, head);
    send_all(fd, std::string_view(reinterpret_cast<char const*>(response->bytes.data()), response->bytes.size()));
}

} // namespace

int main(int argc, char** argv)
{
    // Port 0, also what atoi returns for non-numeric text, lets the kernel choose a free port;
    // getsockname then reports it.
    int const port = argc > 1 ? std::atoi(argv[1]) : 0;
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to the loopback address keeps the server off other network interfaces.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 64) != 0) {
        std::perror("tarnell_asset_server");
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("http://127.0.0.1:%u/\n", ntohs(address.sin_port));
    std::fflush(stdout);

    auto const& assets = tarnell_config::EmbeddedAssets::embedded();
    std::string const policy = tarnell_config::content_security_policy(assets);
    pollfd fds[2] = { { listener, POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
    while (::poll(fds, 2, -1) >= 0) {
        // Stdin is watched only to learn when it closes; any byte read is discarded, and end of
        // file or an error ends the loop.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0)
                break;
        }
        if (fds[0].revents & POLLIN) {
            int const client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Clients are answered one at a time, each connection closed after a single
                // response.
                answer(client, assets, policy);
                ::close(client);
            }
        }
    }
    ::close(listener);
    return 0;
}
