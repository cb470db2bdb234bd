// Linked into every test program: where the system allows it, the program runs in a network
// namespace of its own, before any thread or child exists. The ports its tests draw or fix then
// meet no other test program, neither of this suite nor of another suite run beside it.
#include "own_network.hpp"

namespace {
[[maybe_unused]] const bool own_network = fontdock::testing::enter_own_network_namespace();
}  // namespace
