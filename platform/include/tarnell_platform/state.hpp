// The typed registry of managed state objects: one object per type, kept until the process ends.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace tarnell_platform {

/// Holds the application's managed state objects by type.
///   app.state().manage(std::make_shared<FlashRun>());
///   auto run = app.state().get<FlashRun>(); // null when not managed
class StateRegistry {
public:
    /// Hands an object over. A second object of a type already managed is discarded: answers false.
    template <typename T>
    bool manage(std::shared_ptr<T> object)
    {
        return insert(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)));
    }

    /// The managed object of the type, or null.
    template <typename T>
    std::shared_ptr<T> get() const
    {
        return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
    }

    /// The managed types in the order they were handed over.
    std::vector<std::type_index> order() const;

private:
    bool insert(std::type_index type, std::shared_ptr<void> object);
    std::shared_ptr<void> find(std::type_index type) const;

    mutable std::mutex m_mutex;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> m_objects;
};

} // namespace tarnell_platform
