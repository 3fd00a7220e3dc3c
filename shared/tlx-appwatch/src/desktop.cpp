/*
 * Reports a foreground window only when its resolved id differs from the last one, skipping the
 * watch's own windows, and calls on_sent only after a successful send.
 */
#include <tlx_appwatch/desktop.hpp>

#include <unistd.h>

namespace tlx_appwatch {

void report_foreground(WatchContext& context, ForegroundWindow const& window)
{
    if (window.pid && *window.pid != 0 && *window.pid == static_cast<std::uint32_t>(::getpid()))
        return;
    auto id = window.info ? resolve_window(*context.lookup, *window.info) : std::nullopt;
    // The compare and the store happen under one lock, so two concurrent reports of one id send it
    // once.
    bool const changed = context.last_reported->with_locked([&](std::optional<std::string>& last) {
        if (last == id)
            return false;
        last = id;
        return true;
    });
    if (!changed)
        return;
    if (context.sender.send(std::move(id)) && context.on_sent)
        context.on_sent();
}

} // namespace tlx_appwatch
