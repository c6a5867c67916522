/*
 * Program entry point; returns run_main's exit status to the operating system.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return zandrel::run_main(argc, argv); }
