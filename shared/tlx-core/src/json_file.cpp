#include <tlx_core/json_file.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace tlx_core {

namespace fs = std::filesystem;

namespace {

// NOTE: every writer of one file shares the one "json.tmp" sibling; without a lock per path two
// saves interleave their bytes in it and the rename can publish a torn file.
std::mutex& path_mutex(fs::path const& target)
{
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard lock(table_mutex);
    auto key = fs::absolute(target).lexically_normal().string();
    auto& slot = table[key];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

std::error_code last_error()
{
    return { errno, std::generic_category() };
}

class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code remove_if_present(fs::path const& path)
{
    std::error_code error;
    fs::remove(path, error);
    if (error == std::errc::no_such_file_or_directory)
        return {};
    return error;
}

} // namespace

fs::path json_temp_path(fs::path const& target)
{
    auto temp = target;
    temp.replace_extension("json.tmp");
    return temp;
}

std::expected<void, std::error_code> write_json_atomic(fs::path const& target, std::string_view bytes, FileAccess access)
{
    std::lock_guard lock(path_mutex(target));
    std::error_code error;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), error);
        if (error)
            return std::unexpected(error);
    }
    auto temp = json_temp_path(target);
    auto mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0)
        return std::unexpected(last_error());
    // A failed write leaves nothing behind: the half-written sibling goes with the failure.
    struct RemoveTemp {
        fs::path const& path;
        bool armed { true };
        ~RemoveTemp()
        {
            if (armed)
                remove_if_present(path);
        }
    } cleanup { temp };
    // NOTE: a temporary file left by an earlier failed write keeps its old mode through O_TRUNC;
    // set it before any secret byte lands in it.
    if (access == FileAccess::OwnerOnly && ::fchmod(fd.get(), 0600) != 0)
        return std::unexpected(last_error());
    if (auto written = write_all(fd.get(), bytes); !written)
        return written;
    // The rename must never publish a file whose bytes are still only in the page cache.
    if (::fsync(fd.get()) != 0)
        return std::unexpected(last_error());
    if (::close(fd.release()) != 0)
        return std::unexpected(last_error());
    fs::rename(temp, target, error);
    if (error)
        return std::unexpected(error);
    cleanup.armed = false;
    auto folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() >= 0)
        ::fsync(folder_fd.get());
    return {};
}

std::expected<void, std::error_code> remove_json_file(fs::path const& target)
{
    std::lock_guard lock(path_mutex(target));
    if (auto error = remove_if_present(json_temp_path(target)))
        return std::unexpected(error);
    if (auto error = remove_if_present(target))
        return std::unexpected(error);
    return {};
}

std::expected<void, std::error_code> write_file_bytes(fs::path const& path, std::string_view bytes)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return std::unexpected(last_error());
    if (auto written = write_all(fd.get(), bytes); !written)
        return written;
    // NOTE: some file systems report a failed write only when the file is closed.
    if (::close(fd.release()) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<std::string, std::error_code> read_file_bytes(fs::path const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(last_error());
    // NOTE: a folder opens fine and reads as empty through a stream; say what it is instead.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(last_error());
    if (S_ISDIR(info.st_mode))
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    std::string bytes;
    char chunk[64 * 1024];
    for (;;) {
        auto got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (got == 0)
            return bytes;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

} // namespace tlx_core
