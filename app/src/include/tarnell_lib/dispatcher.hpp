// The command dispatcher: the interface's 60 commands by name, their arguments and their answers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <tlx_core/json.hpp>
#include <tlx_core/json_reader.hpp>

#include <tarnell_lib/settings.hpp>
#include <tarnell_platform/app.hpp>
#include <tarnell_platform/invoke.hpp>

namespace tarnell_lib {

/// A command's answer: its JSON result or the error text the interface shows.
using CommandResult = std::expected<tlx_core::Json, std::string>;

/// One call as a command body sees it: its arguments, the application and its managed state.
/// Every getter fails with the whole text the interface receives.
class CommandContext {
public:
    explicit CommandContext(tarnell_platform::Invoke& call);

    std::string_view command() const { return m_call.command; }
    tarnell_platform::AppHandle& app() { return *m_call.app; }
    std::shared_ptr<tarnell_platform::AppHandle> const& app_handle() const { return m_call.app; }

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
    /// An integer from 0 to 255.
    std::expected<std::uint8_t, std::string> layer(std::string_view key) const;
    /// "light" or "dark".
    std::expected<settings::Theme, std::string> theme(std::string_view key) const;

    /// A record read by one of the strict readers (settings::read_pin_key, …).
    template <typename Reader>
    auto record(std::string_view key, Reader&& reader) const
        -> std::expected<typename decltype(reader(std::declval<tlx_core::json_read::Value const&>()))::value_type, std::string>
    {
        auto value = argument(key, Presence::Required);
        if (!value)
            return std::unexpected(value.error());
        auto read = reader(**value);
        if (!read)
            return std::unexpected(invalid_args(key, read.error().message));
        return std::move(*read);
    }

    /// As record(), with absence and null meaning none.
    template <typename Reader>
    auto optional_record(std::string_view key, Reader&& reader) const
        -> std::expected<std::optional<typename decltype(reader(std::declval<tlx_core::json_read::Value const&>()))::value_type>, std::string>
    {
        using T = typename decltype(reader(std::declval<tlx_core::json_read::Value const&>()))::value_type;
        auto value = argument(key, Presence::Optional);
        if (!value)
            return std::unexpected(value.error());
        if (!*value || (*value)->is_null())
            return std::optional<T> {};
        auto read = reader(**value);
        if (!read)
            return std::unexpected(invalid_args(key, read.error().message));
        return std::optional<T> { std::move(*read) };
    }

    /// A managed state object by type; `key` only names it in the internal failure.
    template <typename T>
    std::expected<std::shared_ptr<T>, std::string> state(std::string_view key) const
    {
        if (auto object = m_call.app->try_state<T>())
            return object;
        return std::unexpected(fmt::format("state `{}` of command `{}` is not managed", key, command()));
    }

    /// The call ends the process (a restart) and is never answered.
    void no_answer() { m_answer = false; }
    bool answers() const { return m_answer; }

    /// Answers with JSON text the body wrote itself (a record too large to build as a tree), in
    /// place of the body's value.
    void answer_with_text(std::string json) { m_text_answer = std::move(json); }
    std::optional<std::string>& text_answer() { return m_text_answer; }

private:
    enum class Presence {
        Required,
        Optional,
    };
    /// The member's value (read strictly), nothing for an absent optional, or the error text.
    std::expected<std::optional<tlx_core::json_read::Value>, std::string> argument(std::string_view key, Presence presence) const;
    std::string invalid_args(std::string_view key, std::string_view message) const;

    tarnell_platform::Invoke& m_call;
    bool m_answer { true };
    std::optional<std::string> m_text_answer;
};

enum class Runs {
    Now,  // on the thread that delivered the call, answered before the dispatcher returns
    Task, // on the async runtime, answered when the body ends
};

using CommandBody = CommandResult (*)(CommandContext& context);

struct Command {
    std::string_view name;
    Runs runs;
    /// Null until the subsystem that owns the command lands: the call then counts as unknown.
    CommandBody body;
};

/// Every command, sorted by name.
std::span<Command const> command_table();
Command const* find_command(std::string_view name);
/// Runs one command for the call: on this thread, or as a task on the runtime. False when its
/// body has not landed yet.
bool run_command(Command const& command, tarnell_platform::Invoke& call);

/// The shell's command handler: true when the name is a command (the call is then answered now
/// or by its task), false when it is not (the shell answers "Command {} not found").
bool invoke_handler(tarnell_platform::Invoke& call);

} // namespace tarnell_lib
