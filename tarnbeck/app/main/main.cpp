/*
 * Hands the command line to tarnbeck::app::run and returns its exit status.
 */
#include "tarnbeck/app/shell/app.hpp"

int main(int argc, char** argv) { return tarnbeck::app::run(argc, argv); }
