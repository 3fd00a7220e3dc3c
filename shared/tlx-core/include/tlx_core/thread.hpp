// Named threads: every thread of the program is called "tlx-…".
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace tlx_core {

/// Names the calling thread; Linux keeps the first 15 bytes of the name.
void set_current_thread_name(std::string const& name);

/// Starts a thread that names itself first; the full name stays available to its logs.
std::thread spawn_named(std::string name, std::function<void()> body);
/// Starts a thread that names itself first and then runs `body` with the thread's stop token; the
/// owner asks it to end through request_stop() and joins it (the jthread's destructor does both).
std::jthread spawn_named_jthread(std::string name, std::function<void(std::stop_token)> body);

/// The full name given to the calling thread by spawn_named, or empty.
std::string const& current_thread_name();

} // namespace tlx_core
