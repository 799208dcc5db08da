/*
 * program.cpp --
 *
 *	The main() of morvosdbm; the command line is read in main.cpp.
 */
#include "command_line.h"

int main(int argc, char **argv) { return tool::run_command_line(argc, argv); }
