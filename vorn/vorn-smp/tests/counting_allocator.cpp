// The program's operator new and delete, counting what is asked. In a file of their own, so that
// no caller is compiled where it can see they pair with malloc and free.
#include "counting_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_requested { 0 };

} // namespace

namespace vorn_smp::testing {

std::size_t bytes_requested() { return g_requested.load(std::memory_order_relaxed); }

} // namespace vorn_smp::testing

void* operator new(std::size_t size)
{
    g_requested.fetch_add(size, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
