// One command call from the page: its name, its payload and the responder that answers it once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tlx_core/json.hpp>

namespace tarnell_platform {

class AppHandle;

using Bytes = std::vector<std::uint8_t>;
/// What a call carries: normally a JSON value (an object of named arguments), or raw bytes.
using Payload = std::variant<tlx_core::Json, Bytes>;

/// Accepts exactly one answer and hands it to the page; later answers are dropped. Any thread.
class Responder {
public:
    /// `ok` true: `json` is the answer; false: `json` is the error value.
    using Deliver = std::function<void(bool ok, std::string json)>;

    explicit Responder(Deliver deliver);

    void resolve(tlx_core::Json const& value);
    /// The answer as JSON text already written.
    void resolve_text(std::string json);
    /// The error as the page receives it: a JSON string holding the message.
    void reject(std::string const& message);
    bool answered() const { return m_answered.load(); }

private:
    void answer(bool ok, std::string json);

    Deliver m_deliver;
    std::atomic<bool> m_answered { false };
};

struct Invoke {
    std::string command;
    Payload payload;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<Responder> responder;
};

/// The program's dispatcher: true when it knows the command (it then answers the call, now or
/// later); false when it does not (the shell answers "Command {} not found").
using CommandHandler = std::function<bool(Invoke& call)>;

/// The shell's answer to a name no one knows.
std::string command_not_found(std::string_view command);

} // namespace tarnell_platform
