// The end-to-end tests' program: Tarnell's own start-up on simulated keyboards (scripted over the
// control socket TLX_SIM_SOCKET names), with the configurator on loopback and WebDriver allowed.
#include <cstdlib>
#include <string_view>

#include <tarnell_lib/lib.hpp>
#include <tlx_sim/simulation.hpp>

int main(int argc, char** argv)
{
    // Kept for the life of the process: the program's devices live on its bus and its control
    // server scripts them until the end.
    static auto simulation = sim::simulation_from_environment();
    tarnell_lib::RunOptions options;
    options.automation = true;
    if (simulation)
        options.backends = simulation->backends;
    // TARNELL_E2E_DRAG_DROP=off: the windows take no dropped files, as with dragDropEnabled off.
    if (char const* drop = std::getenv("TARNELL_E2E_DRAG_DROP"))
        options.drag_drop = std::string_view(drop) != "off";
    tarnell_lib::run(argc, argv, options);
}
