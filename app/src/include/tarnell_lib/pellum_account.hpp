// The configurator sign-in and its file pellum-account.json.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <tlx_core/guarded.hpp>

namespace tarnell_lib::pellum_account {

struct Account {
    std::string token;
    std::optional<std::string> name;
};

/// The account in the file: none when it cannot be read (silently) or does not parse (with the
/// warning "ignoring unreadable {}: {}").
std::optional<Account> load_account(std::filesystem::path const& path);

class AccountStore {
public:
    AccountStore(std::filesystem::path path, std::optional<Account> account);

    std::filesystem::path const& path() const { return m_path; }
    bool signed_in() const;
    std::optional<std::string> name() const;

    /// Forgets the account, then deletes the temporary sibling and the file; missing files are no error.
    std::expected<void, std::error_code> clear();

private:
    std::filesystem::path m_path;
    tlx_core::RwGuarded<std::optional<Account>> m_account;
};

} // namespace tarnell_lib::pellum_account
