/*
 * Tests StateRegistry, which keeps shared objects by type: manage accepts only the first object of
 * a type, get returns it or null, and order lists the types as first handed over.
 */
#include <tarnell_platform/state.hpp>

#include <gtest/gtest.h>

namespace tarnell_platform {
namespace {

struct First {
    int value { 0 };
};
struct Second { };

TEST(StateRegistry, KeepsTheFirstObjectOfATypeAndTheHandOverOrder)
{
    StateRegistry registry;
    EXPECT_EQ(registry.get<First>(), nullptr);

    EXPECT_TRUE(registry.manage(std::make_shared<First>(First { 1 })));
    EXPECT_TRUE(registry.manage(std::make_shared<Second>()));
    EXPECT_FALSE(registry.manage(std::make_shared<First>(First { 2 })));

    ASSERT_NE(registry.get<First>(), nullptr);
    EXPECT_EQ(registry.get<First>()->value, 1);
    EXPECT_EQ(registry.order(), (std::vector<std::type_index> { typeid(First), typeid(Second) }));
}

} // namespace
} // namespace tarnell_platform
