// Tarnell: the desktop companion for Brivane's keyboards.
#include <tarnell_lib/lib.hpp>
#include <tlx_sim/control.hpp>

int main(int argc, char** argv)
{
    // Before anything opens a device: end-to-end runs swap in simulated keyboards.
    sim::select_backends_from_environment();
    tarnell_lib::run(argc, argv);
}
