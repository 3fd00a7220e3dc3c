// The end-to-end test program's backends: Tarnell's own start-up on simulated keyboards, scripted
// over a control socket, with the configurator on loopback.
#pragma once

#include <memory>
#include <optional>

#include <tarnell_lib/backends.hpp>
#include <tlx_sim/control.hpp>

namespace sim {

/// The program's backends on simulated devices, and the control server that scripts them.
struct Simulation {
    tarnell_lib::Backends backends;
    /// The wireless Corvane's Tindral bridge, on a USB stack of its own, that cable updates reach.
    std::shared_ptr<TindralBridge> bridge;
    /// Scripts the simulated devices for as long as it lives; null when its socket could not be opened.
    std::unique_ptr<ControlServer> control;
};

/**
 * With TLX_SIM_SOCKET set: HID and USB on a simulated bus and Bluetooth LE on simulated boards
 * within reach, both scripted over that socket after the lines of TLX_SIM_START have run, and the
 * configurator at TLX_SIM_PELLUM_URL and the radio firmware's and the program's release checks at
 * TLX_SIM_RELEASES_URL when those are loopback addresses (the radio check otherwise refused on
 * loopback); time, threads and the program's update key as the shipped program has them. Unset:
 * nothing, and the program keeps the real backends.
 *
 *   static auto simulation = sim::simulation_from_environment();
 *   if (simulation)
 *       options.backends = simulation->backends;
 */
std::optional<Simulation> simulation_from_environment();

} // namespace sim
