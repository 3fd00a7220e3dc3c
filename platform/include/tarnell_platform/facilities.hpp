// The desktop facilities the program asks of the shell: tray icon and menu, clipboard, file
// dialogs and the single-instance hand-over. The GTK shell and the headless shell implement them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell_platform {

/// RGBA pixels, 4 bytes per pixel, rows top to bottom.
struct TrayPicture {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };

    bool operator==(TrayPicture const&) const = default;
};

struct TrayMenuItem {
    enum class Kind { Check, Plain, Separator };
    Kind kind { Kind::Plain };
    std::string id;
    /// Menu text in the program's form: "&&" stands for one '&' (a lone '&' marks a mnemonic).
    std::string text;
    bool enabled { true };
    bool checked { false };

    bool operator==(TrayMenuItem const&) const = default;
};

using TrayMenu = std::vector<TrayMenuItem>;

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    /// None: the icon is made without a picture.
    std::optional<TrayPicture> picture;
    TrayMenu menu;
    bool menu_on_left_click { true };
};

/// How long a call to the tray waits for the main loop, and what it answers when the loop did not
/// run its work by then or has ended.
inline constexpr std::chrono::seconds kTrayWait { 5 };
inline constexpr std::string_view kTrayLate = "the tray did not answer";

/// Icons in the notification area; every click on an enabled item becomes a menu event.
/// Callable from any thread: the work happens on the main thread.
class Tray {
public:
    virtual ~Tray() = default;
    virtual bool exists(std::string const& id) = 0;
    virtual std::expected<void, std::string> create(TrayIconSpec spec) = 0;
    virtual std::expected<void, std::string> set_visible(std::string const& id, bool visible) = 0;
    virtual std::expected<void, std::string> remove(std::string const& id) = 0;
    virtual std::expected<void, std::string> set_menu(std::string const& id, TrayMenu menu) = 0;
    virtual std::expected<void, std::string> set_picture(std::string const& id, TrayPicture picture) = 0;
};

/// The application-wide handler of menu events; it receives the item's id on the main thread.
using MenuEventFn = std::function<void(std::string const& item_id)>;

class Clipboard {
public:
    virtual ~Clipboard() = default;
    /// Puts plain text on the system clipboard.
    virtual std::expected<void, std::string> write_text(std::string const& text) = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct SaveDialog {
    std::string title;
    std::string suggested_name;
    std::vector<FileFilter> filters;
};

struct OpenDialog {
    std::string title;
    std::vector<FileFilter> filters;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    /// Blocks until the user answers: the chosen path, or none when the dialog was cancelled.
    /// Never call it on the main thread.
    virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file(SaveDialog const& dialog) = 0;
    /// The same for one existing file to open.
    virtual std::expected<std::optional<std::filesystem::path>, std::string> open_file(OpenDialog const& dialog) = 0;
};

/// Called in the running instance with a second start's arguments (program path first) and
/// working directory.
using SecondInstanceFn = std::function<void(std::vector<std::string> const& arguments, std::string const& directory)>;

} // namespace tarnell_platform
