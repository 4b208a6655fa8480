/*
 * Passes the arguments to run, whose result becomes the exit status.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { return mvk::app::run(argc, argv); }
