// Tarnell: the desktop companion for Brivane's keyboards.
#include <tarnell_lib/lib.hpp>

int main(int argc, char** argv)
{
    tarnell_lib::run(argc, argv);
}
