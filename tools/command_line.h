/*
 * command_line.h --
 *
 *	The whole of morvosdbm behind its command line: main() calls it, and
 *	so do the tests, in their own process, where they can count and fail
 *	the engine's system calls (os_calls).
 */
#ifndef MORVOSDBM_COMMAND_LINE_H
#define MORVOSDBM_COMMAND_LINE_H

namespace tool {

/* Parses ARGV (ARGV[0] the program's name), runs the subcommand and
 * returns the program's exit status (commands.h). */
int run_command_line(int argc, char **argv);

} // namespace tool

#endif
