/*
 * Keeps a signed-in account, read from a JSON file, in a lock-guarded optional. load_account reads
 * the file and parses a record with a required token and an optional name, returning nullopt on
 * any failure. AccountStore answers sign-in and name queries under the read lock. Its clear()
 * drops the account in memory before removing the file.
 */
#include <tarnell_lib/pellum_account.hpp>

#include <fstream>
#include <sstream>

#include <tlx_core/expected.hpp>
#include <tlx_core/json_file.hpp>
#include <tlx_core/json_reader.hpp>
#include <tlx_core/log.hpp>

namespace tarnell_lib::pellum_account {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::pellum_account" };

using namespace tlx_core::json_read;

// The record is opened with only "token" and "name" listed: the token is required, and the name
// may be absent.
std::expected<Account, ReadError> read_account(std::string_view text)
{
    auto value = TLX_TRY(parse(text));
    auto record = TLX_TRY(Record::open(value, "Account", { "token", "name" }));
    Account account;
    account.token = TLX_TRY(record.required("token", read_string));
    account.name = TLX_TRY(record.optional("name", read_string));
    return account;
}

} // namespace

std::optional<Account> load_account(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Checks for a stream error during the copy; an empty file is not an error and goes on to the
    // parser.
    if (in.bad())
        return std::nullopt;
    auto account = read_account(text.str());
    if (!account) {
        // An unparsable file is logged and treated as signed out; the file itself is left in
        // place.
        kLog.warn("ignoring unreadable {}: {}", path.string(), account.error().text());
        return std::nullopt;
    }
    return std::move(*account);
}

AccountStore::AccountStore(std::filesystem::path path, std::optional<Account> account)
    : m_path(std::move(path))
    , m_account(std::move(account))
{
}

bool AccountStore::signed_in() const
{
    return m_account.read([](auto const& account) { return account.has_value(); });
}

std::optional<std::string> AccountStore::name() const
{
    // A signed-in account without a name also returns nullopt; signed_in() tells that case apart
    // from being signed out.
    return m_account.read([](auto const& account) { return account ? account->name : std::nullopt; });
}

std::expected<void, std::error_code> AccountStore::clear()
{
    // Memory is cleared even if removing the file then fails.
    m_account.write([](auto& account) { account.reset(); });
    return tlx_core::remove_json_file(m_path);
}

} // namespace tarnell_lib::pellum_account
