/*
 * Parses text control commands that drive a simulated device bus, simulated Bluetooth and a
 * simulated bridge, and serves them over a Unix stream socket. run_control_line splits one line
 * into words, dispatches on the first word and returns a single reply line that starts with "ok"
 * or "error". ControlServer::start binds and listens on the socket path, then spawns a thread
 * running serve. That thread accepts one connection at a time from the same user and feeds each
 * newline-terminated line to run_control_line. The destructor raises m_stopping under m_mutex and
 * shuts down the live connection and the listener so the blocking calls return, then joins the
 * thread and removes the socket file.
 */
#include <tlx_sim/control.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <tlx_core/log.hpp>
#include <tlx_core/thread.hpp>
#include <vorn_hid_proto/commands.hpp>

namespace sim {

namespace {

constexpr tlx_core::log::Target kLog { "sim::control" };
// Cap on buffered bytes that have no newline yet; serve_connection drops a connection whose
// unterminated tail grows past it.
constexpr std::size_t kMaxLine = 512;

// Succeeds only if the whole text parses as T in the given base. Empty text, a sign on an unsigned
// type, a "0x" prefix, trailing characters or an out-of-range value all give nullopt; for example
// "300" as uint8_t and "12x" both fail.
template <typename T>
std::optional<T> number(std::string_view text, int base = 10)
{
    T value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Splits on spaces, tabs and carriage returns and skips empty runs, so "  a\tb\r" yields "a" and
// "b". The views point into line and are only valid while its storage lives.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        auto start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos)
            break;
        auto end = line.find_first_of(" \t\r", start);
        if (end == std::string_view::npos)
            end = line.size();
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. Returns false on an error or a zero-byte send.
bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

/// "major.minor.patch", each part in its field's range.
std::optional<RadioVersion> radio_version(std::string_view text)
{
    auto const first = text.find('.');
    auto const second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    auto major = number<std::uint8_t>(text.substr(0, first));
    auto minor = number<std::uint8_t>(text.substr(first + 1, second - first - 1));
    auto patch = number<std::uint16_t>(text.substr(second + 1));
    if (!major || !minor || !patch)
        return std::nullopt;
    return RadioVersion { *major, *minor, *patch };
}

} // namespace

// Lines here never contain a newline, and words contain no blanks, so every reply, including ones
// that echo the verb, stays one line. ble, bridge and plug come first because they take no device
// number. Every later verb needs a decimal device number in args[1]. Null air or bridge only
// disables their own verbs.
std::string run_control_line(Bus& bus, std::string_view line, BleAir* air, TindralBridge* bridge)
{
    auto args = words(line);
    if (args.empty())
        return "error empty line";
    auto verb = args[0];

    if (verb == "ble") {
        if (air == nullptr)
            return "error no simulated Bluetooth";
        if (args.size() == 3 && args[1] == "add") {
            air->add_wireless_corvane(std::string(args[2]));
            return "ok";
        }
        if (args.size() == 3 && args[1] == "remove")
            return air->remove(std::string(args[2])) ? "ok" : "error no such board";
        if (args.size() == 4 && args[1] == "reach") {
            std::optional<Reach> reach;
            if (args[3] == "connected")
                reach = Reach::Connected;
            else if (args[3] == "nearby")
                reach = Reach::Nearby;
            else if (args[3] == "paired")
                reach = Reach::Paired;
            if (!reach)
                return "error bad reach";
            return air->set_reach(std::string(args[2]), *reach) ? "ok" : "error no such board";
        }
        return "error unknown command ble";
    }

    if (verb == "bridge") {
        if (bridge == nullptr)
            return "error no simulated bridge";
        if (args.size() == 2 && args[1] == "plug") {
            bridge->plug();
            return "ok";
        }
        if (args.size() == 2 && args[1] == "unplug") {
            bridge->unplug();
            return "ok";
        }
        return "error unknown command bridge";
    }

    // Takes "pid" or "vid:pid" in hex, plus an optional serial. For example, "plug 1234:abcd" sets
    // vid 0x1234 and pid 0xabcd. Without a colon, vid keeps its PlugOptions default. The reply is
    // "ok" followed by the value bus.plug returns.
    if (verb == "plug" && (args.size() == 2 || args.size() == 3)) {
        PlugOptions options;
        auto ids = args[1];
        if (auto colon = ids.find(':'); colon != std::string_view::npos) {
            auto vid = number<std::uint16_t>(ids.substr(0, colon), 16);
            if (!vid)
                return "error bad vendor id";
            options.vid = *vid;
            ids = ids.substr(colon + 1);
        }
        auto pid = number<std::uint16_t>(ids, 16);
        if (!pid)
            return "error bad product id";
        options.pid = *pid;
        if (args.size() == 3)
            options.serial = std::string(args[2]);
        return fmt::format("ok {}", bus.plug(std::move(options)));
    }

    // A lone word other than plug, ble or bridge ends here, since everything below reads args[1].
    if (args.size() < 2)
        return fmt::format("error unknown command {}", verb);
    auto device = number<std::uint32_t>(args[1]);
    if (!device)
        return "error bad device number";
    if (verb == "unplug" && args.size() == 2)
        return bus.unplug(*device) ? "ok" : "error no such device";

    // The count is parsed as int and passed unchanged to fail_writes or refuse_opens.
    if (verb == "halfkay" && args.size() == 4 && (args[2] == "fail-writes" || args[2] == "refuse-opens")) {
        auto bootloader = bus.halfkay(*device);
        auto count = number<int>(args[3]);
        if (!bootloader || !count)
            return "error no such HalfKay bootloader or bad count";
        if (args[2] == "fail-writes")
            bootloader->fail_writes(*count);
        else
            bootloader->refuse_opens(*count);
        return "ok";
    }
    if (verb == "dfu" && args.size() == 4) {
        auto bootloader = bus.dfu(*device);
        // The request number is the zero-based position in the bootloader's request log at which
        // the fault fires. For example, "dfu 3 stall 0" stalls the first request that bootloader
        // receives after the command.
        auto request = number<std::size_t>(args[3]);
        if (!bootloader || !request)
            return "error no such DfuSe bootloader or bad request number";
        std::optional<DfuFault> fault;
        if (args[2] == "stall")
            fault = DfuFault::Stall;
        else if (args[2] == "error")
            fault = DfuFault::Error;
        else if (args[2] == "hang")
            fault = DfuFault::Hang;
        else if (args[2] == "disconnect")
            fault = DfuFault::Disconnect;
        if (!fault)
            return "error bad fault";
        bootloader->fault_at(*request, *fault);
        return "ok";
    }

    // This lookup runs only after the bootloader verbs. A mistyped verb aimed at a device with no
    // keyboard therefore reports a missing keyboard rather than an unknown command.
    auto keyboard = bus.keyboard(*device);
    if (!keyboard)
        return "error no keyboard with that device number";
    if ((verb == "press" || verb == "release") && args.size() == 4) {
        auto col = number<std::uint8_t>(args[2]);
        auto row = number<std::uint8_t>(args[3]);
        if (!col || !row)
            return "error bad column or row";
        // Arguments are column first, then row, each 0 to 255.
        verb == "press" ? keyboard->press(*col, *row) : keyboard->release(*col, *row);
        return "ok";
    }
    if (verb == "layer" && args.size() == 3) {
        auto layer = number<std::uint8_t>(args[2]);
        if (!layer)
            return "error bad layer";
        keyboard->set_layer(*layer);
        return "ok";
    }
    if (verb == "freeze" && args.size() == 3) {
        // The firmware records a freeze, unread, with this many freezes counted.
        auto count = number<std::uint8_t>(args[2]);
        if (!count)
            return "error bad freeze count";
        sim::FreezeFields fields;
        fields.freezes = *count;
        keyboard->record_freeze(fields);
        return "ok";
    }
    if (verb == "freeze-state" && args.size() == 2) {
        // Byte 10 bit 0 of the freeze block marks an unread freeze. A missing block, or one of 10
        // bytes or fewer, reports "ok none".
        auto block = keyboard->freeze_block();
        if (!block || block->size() <= 10)
            return "ok none";
        return ((*block)[10] & 0x01) != 0 ? "ok unread" : "ok reported";
    }
    if (verb == "radio" && args.size() == 3) {
        auto version = radio_version(args[2]);
        if (!version)
            return "error bad radio version";
        // Replaces the keyboard's canned answer to the radio-info command with the encoded
        // version.
        keyboard->set_reply(vorn_hid_proto::command::kRadioInfo, encode_radio_info(*version));
        return "ok";
    }
    if (verb == "silent" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
        keyboard->set_silent(args[2] == "on");
        return "ok";
    }
    return fmt::format("error unknown command {}", verb);
}

// The path must be shorter than sun_path so that the zero-initialised address keeps a terminating
// NUL after the copy.
std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(std::filesystem::path path, std::shared_ptr<Bus> bus,
    std::shared_ptr<BleAir> air, std::shared_ptr<TindralBridge> bridge)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto text = path.string();
    if (text.empty() || text.size() >= sizeof(address.sun_path))
        return std::unexpected(fmt::format("socket path {} is empty or too long", text));
    std::copy(text.begin(), text.end(), address.sun_path);

    // A socket left behind by an earlier run is replaced; any other file is left alone.
    struct stat existing {};
    if (::lstat(text.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
        ::unlink(text.c_str());

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return std::unexpected(fmt::format("cannot create a socket: {}", std::strerror(errno)));
    // umask is process-wide, so it is narrowed only around bind. This creates the socket file with
    // owner-only permissions and then restores the old mask.
    auto old_mask = ::umask(0077);
    int bound = ::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof(address));
    ::umask(old_mask);
    // errno is formatted into the message before close so that close cannot overwrite it.
    if (bound != 0 || ::listen(listener, 4) != 0) {
        auto why = fmt::format("cannot listen on {}: {}", text, std::strerror(errno));
        ::close(listener);
        return std::unexpected(why);
    }
    auto server = std::unique_ptr<ControlServer>(new ControlServer(std::move(path), std::move(bus), std::move(air), std::move(bridge), listener));
    // The raw pointer stays valid for the thread's whole life because the destructor joins the
    // thread before any member is destroyed.
    server->m_thread = tlx_core::spawn_named("tlx-sim-control", [raw = server.get()] { raw->serve(); });
    return server;
}

ControlServer::ControlServer(std::filesystem::path path, std::shared_ptr<Bus> bus, std::shared_ptr<BleAir> air,
    std::shared_ptr<TindralBridge> bridge, int listener)
    : m_path(std::move(path))
    , m_bus(std::move(bus))
    , m_air(std::move(air))
    , m_bridge(std::move(bridge))
    , m_listener(listener)
{
}

// Order matters. The connection is shut down under the mutex so serve cannot publish a new one at
// the same moment. Shutting down the listener makes accept4 fail so serve returns. Only after the
// join is the listener closed and the socket path removed.
ControlServer::~ControlServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_connection >= 0)
            ::shutdown(m_connection, SHUT_RDWR);
    }
    ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listener);
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
}

void ControlServer::serve()
{
    for (;;) {
        // accept4 fails once the destructor shuts the listener down, which ends the loop; only
        // EINTR is retried.
        int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        ucred peer {};
        socklen_t length = sizeof(peer);
        // Only peers running under this process's effective uid are served; others are closed and
        // the loop keeps accepting.
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
            kLog.warn("refusing a control connection from another user");
            ::close(connection);
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            // m_stopping is checked under the same lock that publishes m_connection. Either the
            // destructor sees the connection and shuts it down, or serve sees the flag and closes
            // it.
            if (m_stopping) {
                ::close(connection);
                return;
            }
            m_connection = connection;
        }
        serve_connection(connection);
        {
            std::lock_guard lock(m_mutex);
            m_connection = -1;
        }
        ::close(connection);
    }
}

// Bytes accumulate in pending, and every complete line is answered in order with the newline
// stripped from the command. The length cap is checked after complete lines are consumed, so only
// the unterminated tail counts. Once more than 512 such bytes arrive, the client gets an error and
// is dropped.
void ControlServer::serve_connection(int connection)
{
    std::string pending;
    char buffer[256];
    for (;;) {
        auto received = ::recv(connection, buffer, sizeof(buffer), 0);
        if (received <= 0)
            return;
        pending.append(buffer, static_cast<std::size_t>(received));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            auto answer = run_control_line(*m_bus, std::string_view(pending).substr(0, newline), m_air.get(), m_bridge.get());
            pending.erase(0, newline + 1);
            if (!write_all(connection, answer + "\n"))
                return;
        }
        if (pending.size() > kMaxLine) {
            write_all(connection, "error line too long\n");
            return;
        }
    }
}

} // namespace sim
