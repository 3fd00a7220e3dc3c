/*
 * StateRegistry keeps at most one type-erased shared object per type, in insertion order, under
 * one mutex. insert refuses a type already present and keeps the first object. find searches
 * linearly and gives null when absent, and order lists types as inserted.
 */
#include <tarnell_platform/state.hpp>

namespace tarnell_platform {

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> object)
{
    std::lock_guard lock(m_mutex);
    for (auto const& [known, _] : m_objects) {
        if (known == type)
            return false;
    }
    m_objects.emplace_back(type, std::move(object));
    return true;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const
{
    std::lock_guard lock(m_mutex);
    for (auto const& [known, object] : m_objects) {
        if (known == type)
            return object;
    }
    return nullptr;
}

std::vector<std::type_index> StateRegistry::order() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::type_index> types;
    for (auto const& [type, _] : m_objects)
        types.push_back(type);
    return types;
}

} // namespace tarnell_platform
