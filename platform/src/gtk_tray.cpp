// The tray through libayatana-appindicator: a StatusNotifierItem with its menu exported over
// D-Bus. The only file that sees the indicator library.
#include "gtk_tray.hpp"

#include <map>

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>

// GLib's type-checking and callback macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-function-type"

namespace tarnell_platform::detail {

namespace fs = std::filesystem;

namespace {

// Each menu item's id is stored on its GTK widget under this key, and on_activate reads it back.
constexpr char const* kItemIdKey = "tarnell-item-id";

using Result = std::expected<void, std::string>;

} // namespace

// Example: "Save && &Quit_now" gives "Save & _Quit__now". A doubled '&' yields one '&', a single
// '&' (including a trailing one) becomes the mnemonic mark '_', and each literal '_' is doubled.
std::string gtk_menu_text(std::string_view text)
{
    // The program's texts double '&' to show one; GTK (and the exported menu) mark mnemonics
    // with '_', so a literal '_' doubles there instead.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

// Every operation runs as a lambda on the main thread through m_main.call. If the main thread does
// not answer within kTrayWait, the call returns its fallback instead: false for exists, the
// kTrayLate error for the rest. m_icons is only read and changed inside those lambdas.
class GtkTray final : public Tray {
public:
    GtkTray(MainThread main, std::string identifier, MenuEventFn dispatch)
        : m_main(std::move(main))
        , m_identifier(std::move(identifier))
        , m_dispatch(std::move(dispatch))
    {
    }

    bool exists(std::string const& id) override
    {
        return m_main.call<bool>([this, id] { return m_icons.contains(id); }, kTrayWait, false);
    }

    Result create(TrayIconSpec spec) override
    {
        return m_main.call<Result>([this, spec = std::move(spec)]() -> Result {
            if (m_icons.contains(spec.id))
                return std::unexpected(fmt::format("a tray icon {} already exists", spec.id));
            // The indicator id joins the program identifier and the icon id, so distinct icon ids
            // give distinct indicators. The icon name stays empty until a picture is written.
            auto* indicator = app_indicator_new(fmt::format("{}-{}", m_identifier, spec.id).c_str(), "",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            if (!indicator)
                return std::unexpected(std::string("the tray icon could not be created"));
            // The tooltip is kept with the icon because set_picture passes it again to
            // app_indicator_set_icon_full.
            Icon icon { indicator, nullptr, {}, spec.tooltip };
            app_indicator_set_title(indicator, spec.tooltip.c_str());
            if (spec.picture) {
                // A picture that cannot be written leaves the icon without one.
                if (auto path = write_picture(*spec.picture)) {
                    app_indicator_set_icon_full(indicator, path->c_str(), spec.tooltip.c_str());
                    icon.picture = *path;
                }
            }
            // build_menu returns a reference the Icon owns. remove and set_menu release it.
            icon.menu = build_menu(spec.menu);
            app_indicator_set_menu(indicator, GTK_MENU(icon.menu));
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
            // Icon holds raw pointers, so this copy carries the references, and the map entry is
            // their only owner.
            m_icons.emplace(spec.id, icon);
            return {};
        }, kTrayWait, late());
    }

    Result set_visible(std::string const& id, bool visible) override
    {
        return with_icon(id, [visible](Icon& icon) -> Result {
            app_indicator_set_status(icon.indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
            return {};
        });
    }

    Result remove(std::string const& id) override
    {
        return m_main.call<Result>([this, id]() -> Result {
            auto found = m_icons.find(id);
            if (found == m_icons.end())
                return std::unexpected(fmt::format("no tray icon {}", id));
            // Copied before erase because erasing destroys the map entry whose pointers are
            // released below.
            auto icon = found->second;
            m_icons.erase(found);
            app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(icon.indicator);
            if (icon.menu)
                g_object_unref(icon.menu);
            forget_picture(icon.picture);
            return {};
        }, kTrayWait, late());
    }

    Result set_menu(std::string const& id, TrayMenu menu) override
    {
        return with_icon(id, [this, menu = std::move(menu)](Icon& icon) -> Result {
            // The old menu is released only after the new one is installed, so the indicator never
            // holds a menu that has already been freed.
            auto* old = icon.menu;
            icon.menu = build_menu(menu);
            app_indicator_set_menu(icon.indicator, GTK_MENU(icon.menu));
            if (old)
                g_object_unref(old);
            return {};
        });
    }

    Result set_picture(std::string const& id, TrayPicture picture) override
    {
        return with_icon(id, [this, picture = std::move(picture)](Icon& icon) -> Result {
            // Unlike create, a picture that cannot be written is reported, and the current picture
            // stays in place.
            auto path = write_picture(picture);
            if (!path)
                return std::unexpected(path.error());
            // A new file name each time: hosts keep pictures by name.
            app_indicator_set_icon_full(icon.indicator, path->c_str(), icon.tooltip.c_str());
            // The previous file is deleted only after the indicator points at the new one.
            forget_picture(icon.picture);
            icon.picture = *path;
            return {};
        });
    }

private:
    struct Icon {
        AppIndicator* indicator { nullptr };
        GtkWidget* menu { nullptr };
        std::string picture;
        std::string tooltip;
    };

    // Returned when the main thread does not run the work within kTrayWait.
    static Result late() { return std::unexpected(std::string(kTrayLate)); }

    // Looks up the icon on the main thread and passes it to fn. An unknown id gives the "no tray
    // icon" error without calling fn.
    template <typename Fn>
    Result with_icon(std::string const& id, Fn&& fn)
    {
        return m_main.call<Result>([this, id, fn = std::forward<Fn>(fn)]() mutable -> Result {
            auto found = m_icons.find(id);
            if (found == m_icons.end())
                return std::unexpected(fmt::format("no tray icon {}", id));
            return fn(found->second);
        }, kTrayWait, late());
    }

    GtkWidget* build_menu(TrayMenu const& menu)
    {
        auto* widget = gtk_menu_new();
        // gtk_menu_new returns a floating reference. Sinking it gives the caller a full reference,
        // which the later g_object_unref releases. The appended items are owned by the menu.
        g_object_ref_sink(widget);
        for (auto const& item : menu) {
            GtkWidget* entry = nullptr;
            auto text = gtk_menu_text(item.text);
            switch (item.kind) {
            case TrayMenuItem::Kind::Separator:
                entry = gtk_separator_menu_item_new();
                break;
            case TrayMenuItem::Kind::Check:
                entry = gtk_check_menu_item_new_with_mnemonic(text.c_str());
                // Set before the handler is connected: setting it activates the item.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
                break;
            case TrayMenuItem::Kind::Plain:
                entry = gtk_menu_item_new_with_mnemonic(text.c_str());
                break;
            }
            gtk_widget_set_sensitive(entry, item.enabled);
            if (item.kind != TrayMenuItem::Kind::Separator) {
                // The id is copied onto the widget and freed with g_free when the widget is
                // destroyed. Separators get no id and no handler.
                g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
                g_signal_connect(entry, "activate", G_CALLBACK(&GtkTray::on_activate), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
        }
        // GTK 3 widgets start hidden, so the menu and all its items are shown here before export.
        gtk_widget_show_all(widget);
        return widget;
    }

    static void on_activate(GtkMenuItem* item, gpointer data)
    {
        auto* self = static_cast<GtkTray*>(data);
        auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
        if (id && self->m_dispatch)
            self->m_dispatch(id);
    }

    std::expected<std::string, std::string> write_picture(TrayPicture const& picture)
    {
        // Pixels are RGBA with 4 bytes each, so 16×16 needs 1024 bytes. The product is formed in
        // size_t. A width of zero is rejected.
        if (picture.pixels.size() != std::size_t { picture.width } * picture.height * 4 || picture.width == 0)
            return std::unexpected(std::string("the tray picture has the wrong size"));
        // The folder is per identifier under the user runtime directory. Errors from creating it
        // or setting its permissions are not reported here, so a missing folder surfaces as a
        // failed PNG write below.
        auto folder = fs::path(g_get_user_runtime_dir()) / fmt::format("{}-tray", m_identifier);
        std::error_code error;
        fs::create_directories(folder, error);
        fs::permissions(folder, fs::perms::owner_all, error);
        // The pre-increment makes the first file icon-1.png, then icon-2.png, and so on.
        auto path = folder / fmt::format("icon-{}.png", ++m_pictures);
        png_image image {};
        image.version = PNG_IMAGE_VERSION;
        image.width = picture.width;
        image.height = picture.height;
        image.format = PNG_FORMAT_RGBA;
        // A row stride of 0 lets libpng derive the stride from the width and the format.
        if (!png_image_write_to_file(&image, path.c_str(), 0, picture.pixels.data(), 0, nullptr)) {
            std::string message = image.message;
            // Frees libpng's internal state after the failed write. The message was copied out
            // first.
            png_image_free(&image);
            return std::unexpected(fmt::format("could not write the tray picture {}: {}", path.string(), message));
        }
        return path.string();
    }

    // An empty path means no picture was ever written. Removal errors are ignored.
    static void forget_picture(std::string const& path)
    {
        if (path.empty())
            return;
        std::error_code error;
        fs::remove(path, error);
    }

    MainThread m_main;
    std::string m_identifier;
    MenuEventFn m_dispatch;
    // Main thread only.
    std::map<std::string, Icon> m_icons;
    // Never reset, so every picture written by this tray gets a new file name.
    unsigned m_pictures { 0 };
};

std::unique_ptr<Tray> make_gtk_tray(MainThread main, std::string identifier, MenuEventFn dispatch)
{
    return std::make_unique<GtkTray>(std::move(main), std::move(identifier), std::move(dispatch));
}

} // namespace tarnell_platform::detail
