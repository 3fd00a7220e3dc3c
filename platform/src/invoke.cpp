/*
 * Responder turns a command's outcome into a single delivery of an ok flag and JSON text. resolve
 * and resolve_text report success, reject sends its message as a JSON string, and answer lets only
 * the first of these reach the callback.
 */
#include <tarnell_platform/invoke.hpp>

#include <tlx_core/text.hpp>

#include <fmt/format.h>

namespace tarnell_platform {

Responder::Responder(Deliver deliver)
    : m_deliver(std::move(deliver))
{
}

void Responder::resolve(tlx_core::Json const& value)
{
    answer(true, tlx_core::compact(value));
}

void Responder::resolve_text(std::string json)
{
    answer(true, std::move(json));
}

void Responder::reject(std::string const& message)
{
    answer(false, tlx_core::compact(tlx_core::Json(message)));
}

void Responder::answer(bool ok, std::string json)
{
    // exchange makes every answer after the first a no-op, even from racing threads, so m_deliver
    // runs at most once per Responder.
    if (m_answered.exchange(true))
        return;
    if (m_deliver)
        m_deliver(ok, std::move(json));
}

std::string command_not_found(std::string_view command)
{
    return fmt::format("Command {} not found", tlx_core::shorten(command, tlx_core::kQuoteLimit));
}

} // namespace tarnell_platform
