/*
 * Handles Pellum sign-in, sign-out and the stored account. A stored record holds a token and a
 * name, read with the secret reader and written as small JSON readable by the owner only.
 * AccountStore keeps the record in memory under a lock and saves, sets and clears it.
 * pellum_sign_in asks the server for a token, saves then sets the record, and answers with a name
 * summary. PrivateLayouts is a locked set of layout ids whose mark reports whether the set
 * changed.
 */
#include <tarnell_lib/pellum_account.hpp>

#include <tlx_core/expected.hpp>
#include <tlx_core/json_file.hpp>
#include <tlx_core/log.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum/reader.hpp>

namespace tarnell_lib::pellum_account {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::pellum_account" };
constexpr std::string_view kArea = "tarnell::pellum";

namespace reader = tlx_pellum::reader;

reader::Read<Stored> read_stored_record(reader::Value const& value)
{
    // Only token and name are allowed. A missing name defaults to the empty string, while a
    // missing token fails the read.
    auto record = TLX_TRY(reader::open_secret(value, "Stored", { "token", "name" }));
    Stored stored;
    stored.token = TLX_TRY(record.required("token", reader::text));
    stored.name = TLX_TRY(record.with_default("name", std::string {}, reader::text));
    return stored;
}

std::string json_string(std::string const& text)
{
    // Serializes through the JSON library, so quotes and control characters in the text come out
    // escaped.
    return tlx_core::compact(tlx_core::Json(text));
}

} // namespace

std::expected<Stored, tlx_core::json_read::ReadError> read_stored(std::string_view text)
{
    auto value = TLX_TRY(tlx_core::json_read::parse(text));
    return read_stored_record(value);
}

std::string write_stored(Stored const& stored)
{
    // Fields are written in a fixed order as indented JSON. Example: token "t" and name "Ann" give
    // four lines, from "{" through "  \"token\": \"t\"," and "  \"name\": \"Ann\"" to "}".
    return fmt::format("{{\n  \"token\": {},\n  \"name\": {}\n}}", json_string(stored.token), json_string(stored.name));
}

AccountStore AccountStore::load(std::filesystem::path path)
{
    auto text = tlx_core::read_file_bytes(path);
    if (!text) {
        // A missing file is the normal signed-out state and is not logged; other read errors are.
        // Either way the store keeps its path, so a later sign-in can write there.
        if (!tlx_core::is_missing(text.error()))
            kLog.warn("ignoring unreadable {}: {}", path.string(), text.error().message());
        return AccountStore(std::move(path));
    }
    auto stored = read_stored(*text);
    if (!stored) {
        kLog.warn("ignoring unreadable {}: {}", path.string(), stored.error().text());
        return AccountStore(std::move(path));
    }
    return AccountStore(std::move(path), std::move(*stored));
}

AccountStore::AccountStore(std::filesystem::path path, std::optional<Stored> account)
    : m_path(std::move(path))
    , m_account(std::move(account))
{
}

std::optional<std::string> AccountStore::token() const
{
    return m_account.read([](auto const& account) { return account ? std::optional(account->token) : std::nullopt; });
}

std::optional<std::string> AccountStore::name() const
{
    // A stored record always has a name, possibly empty, so this is nullopt only when signed out.
    return m_account.read([](auto const& account) { return account ? std::optional(account->name) : std::nullopt; });
}

std::expected<void, std::error_code> AccountStore::save(Stored const& stored) const
{
    // The token is a secret: the file is the user's alone.
    return tlx_core::write_json_atomic(m_path, write_stored(stored), tlx_core::FileAccess::OwnerOnly);
}

void AccountStore::set(Stored stored)
{
    m_account.write([&](auto& account) { account = std::move(stored); });
}

std::expected<void, std::error_code> AccountStore::clear()
{
    m_account.write([](auto& account) { account.reset(); });
    return tlx_core::remove_json_file(m_path);
}

// Returns true only on a real change: inserting an id that is already present, or erasing an
// absent one, returns false. The lock is released before returning, so callers can act on the
// change without holding it.
bool PrivateLayouts::mark(std::string const& layout_id, bool is_private)
{
    return m_ids.with_locked([&](auto& ids) {
        if (is_private)
            return ids.insert(layout_id).second;
        return ids.erase(layout_id) > 0;
    });
}

bool PrivateLayouts::contains(std::string const& layout_id) const
{
    return m_ids.with_locked([&](auto const& ids) { return ids.contains(layout_id); });
}

tlx_core::Json write_account_summary(std::string const& name)
{
    return tlx_core::Json { { "name", name } };
}

void push_pellum_entry(logs::LogLevel level, std::string message, std::optional<std::string> detail)
{
    auto entry = logs::LogEntry::make(level, std::string(kArea), std::move(message));
    entry.detail = std::move(detail);
    logs::push_log_entry(std::move(entry));
}

std::expected<tlx_core::Json, std::string> pellum_sign_in(AccountStore& store, tlx_pellum::client::Addresses const& addresses,
                                                          std::string const& phrase)
{
    auto account = tlx_pellum::client::request_sign_in(addresses, phrase);
    if (!account) {
        auto text = tlx_pellum::client_error_text(account.error());
        push_pellum_entry(logs::LogLevel::Warn, "Couldn't sign in to Pellum", text);
        return std::unexpected(text);
    }
    Stored stored { std::move(account->token), std::move(account->user.name) };
    // The file is written before memory is updated. A failed save does not undo the sign-in: the
    // account is still set in memory, and a warning is logged.
    auto saved = store.save(stored);
    // The name is copied out before the record is moved into the store.
    auto name = stored.name;
    store.set(std::move(stored));
    if (!saved)
        push_pellum_entry(logs::LogLevel::Warn, "Couldn't save the Pellum sign-in", saved.error().message());
    push_pellum_entry(logs::LogLevel::Info, "Signed in to Pellum");
    return write_account_summary(name);
}

tlx_core::Json pellum_account(AccountStore const& store)
{
    auto name = store.name();
    return name ? write_account_summary(*name) : tlx_core::Json(nullptr);
}

std::expected<tlx_core::Json, std::string> pellum_sign_out(AccountStore& store)
{
    // If removing the file fails, the error is returned, although clear() has already emptied
    // memory.
    auto cleared = store.clear();
    if (!cleared)
        return std::unexpected(cleared.error().message());
    // Failures are not logged here; their text goes back to the caller only.
    push_pellum_entry(logs::LogLevel::Info, "Signed out of Pellum");
    return tlx_core::Json(nullptr);
}

} // namespace tarnell_lib::pellum_account
