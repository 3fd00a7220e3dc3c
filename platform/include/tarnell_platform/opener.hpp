// Showing a file in the file manager and opening a link with the desktop's default handler.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace tarnell_platform {

class Opener {
public:
    virtual ~Opener() = default;
    /// Shows the file selected in the file manager, or at least opens its folder.
    virtual std::expected<void, std::string> reveal_file(std::filesystem::path const& file) = 0;
    /// Opens a link (a mailto: link, a web page) with the handler the desktop has for it.
    virtual std::expected<void, std::string> open_uri(std::string const& uri) = 0;
};

/// The session bus's file manager (org.freedesktop.FileManager1) and GIO's default handlers;
/// nothing goes through a shell.
std::shared_ptr<Opener> desktop_opener();

} // namespace tarnell_platform
