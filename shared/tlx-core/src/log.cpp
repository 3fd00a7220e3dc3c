/*
 * Keeps one process-wide logger and a level filter in atomics. The logger can be installed only
 * once, and dispatch hands a record to it only when one is installed and accepts the level and
 * target.
 */
#include <tlx_core/log.hpp>

namespace tlx_core::log {

namespace {
std::atomic<Logger*> g_logger { nullptr };
std::atomic<std::uint8_t> g_max_level { static_cast<std::uint8_t>(Level::Trace) };
}

bool set_logger(Logger* new_logger)
{
    Logger* expected = nullptr;
    // The exchange succeeds only while no logger is set, so a later call returns false and leaves
    // the first logger in place.
    return g_logger.compare_exchange_strong(expected, new_logger);
}

Logger* logger()
{
    return g_logger.load(std::memory_order_acquire);
}

void set_max_level(std::uint8_t filter)
{
    g_max_level.store(filter, std::memory_order_relaxed);
}

std::uint8_t max_level()
{
    return g_max_level.load(std::memory_order_relaxed);
}

void dispatch(Level level, std::string_view target, std::string message)
{
    auto* current = logger();
    if (current == nullptr || !current->enabled(level, target))
        return;
    current->log(Record { level, target, std::move(message) });
}

} // namespace tlx_core::log
