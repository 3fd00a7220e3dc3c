// The end-to-end tests' program: Tarnell's own start-up on simulated keyboards (scripted over the
// control socket TLX_SIM_SOCKET names), with the configurator on loopback and WebDriver allowed.
#include <tarnell_lib/lib.hpp>
#include <tlx_sim/control.hpp>

int main(int argc, char** argv)
{
    // Before anything opens a device: the simulated bus and Bluetooth reach take their place.
    sim::select_backends_from_environment();
    tarnell_lib::run(argc, argv, { .automation = true });
}
