// The configurator account: the signed-in token and name kept in memory and in
// pellum-account.json, the sign-in and sign-out commands, and the set of private layouts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>
#include <tlx_core/json_reader.hpp>
#include <tlx_pellum/client.hpp>

#include <tarnell_lib/logs.hpp>

namespace tarnell_lib::pellum_account {

/// The signed-in account, in memory and in the account file.
struct Stored {
    std::string token;
    std::string name;
    bool operator==(Stored const&) const = default;
};

/// Reads the account file's text; fault messages never quote the file's strings.
std::expected<Stored, tlx_core::json_read::ReadError> read_stored(std::string_view text);

/// The account file's bytes: two-space indented JSON, `token` then `name`, no final line break.
std::string write_stored(Stored const& stored);

/// Who is signed in to the configurator. Created once by setup and kept until exit.
class AccountStore {
public:
    /// Reads the account file; a missing or unreadable file means nobody is signed in.
    static AccountStore load(std::filesystem::path path);

    explicit AccountStore(std::filesystem::path path, std::optional<Stored> account = {});

    std::filesystem::path const& path() const { return m_path; }
    std::optional<std::string> token() const;
    std::optional<std::string> name() const;

    /// Writes the account file (owner-only), through its "json.tmp" sibling.
    std::expected<void, std::error_code> save(Stored const& stored) const;
    void set(Stored stored);
    /// Signs out in memory first, then deletes the account file and its temporary sibling.
    std::expected<void, std::error_code> clear();

private:
    std::filesystem::path m_path;
    tlx_core::RwGuarded<std::optional<Stored>> m_account;
};

/// The layout ids the configurator refused as private. Created empty by setup.
class PrivateLayouts {
public:
    /// Adds or removes the id; answers whether the set changed.
    bool mark(std::string const& layout_id, bool is_private);
    bool contains(std::string const& layout_id) const;

private:
    tlx_core::Guarded<std::set<std::string>> m_ids;
};

/// {"name": name}
tlx_core::Json write_account_summary(std::string const& name);

/// Adds a user-facing entry under the configurator's area, without a device.
void push_pellum_entry(logs::LogLevel level, std::string message, std::optional<std::string> detail = std::nullopt);

/// Command `pellum_sign_in` (argument `phrase`): the account summary, or the error's sentence.
/// The phrase goes to the configurator at `addresses`. Blocking: run it on a blocking worker.
std::expected<tlx_core::Json, std::string> pellum_sign_in(AccountStore& store, tlx_pellum::client::Addresses const& addresses,
                                                          std::string const& phrase);

/// Command `pellum_account`: null when nobody is signed in, else the account summary.
tlx_core::Json pellum_account(AccountStore const& store);

/// Command `pellum_sign_out`: null, or the file-system error's text.
std::expected<tlx_core::Json, std::string> pellum_sign_out(AccountStore& store);

} // namespace tarnell_lib::pellum_account
