/*
 * Names threads in two places: a thread_local string that current_thread_name returns, and the OS
 * thread name set through pthread_setname_np. spawn_named and spawn_named_jthread set the name
 * inside the new thread before running the body.
 */
#include <tlx_core/thread.hpp>

#include <pthread.h>

namespace tlx_core {

namespace {
// Each thread has its own copy, which stays empty until that thread sets a name.
thread_local std::string t_thread_name;
}

void set_current_thread_name(std::string const& name)
{
    t_thread_name = name;
    // NOTE: the kernel refuses names longer than 15 bytes outright, so cut rather than fail.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread spawn_named(std::string name, std::function<void()> body)
{
    return std::thread([name = std::move(name), body = std::move(body)] {
        // Runs inside the new thread, because set_current_thread_name names whichever thread calls
        // it.
        set_current_thread_name(name);
        body();
    });
}

std::jthread spawn_named_jthread(std::string name, std::function<void(std::stop_token)> body)
{
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
        set_current_thread_name(name);
        body(std::move(stop));
    });
}

std::string const& current_thread_name()
{
    // Returns the full name even when the OS copy was cut to 15 bytes.
    return t_thread_name;
}

} // namespace tlx_core
