// "hushreel verify IN OUT": the library's read-back comparison of a copy
// with its input, for any pair of files, and the words for a difference
// that it or a job's own read-back found.
#ifndef HUSHREEL_CLI_VERIFY_H
#define HUSHREEL_CLI_VERIFY_H

#include <string>

extern const char VERIFY_USAGE[];

// Runs the command on argv[2...]; returns its exit status: 0 when every
// stream compared is equal, 1 with the first difference, 2 usage error.
int command_verify(int argc, char **argv);

// "stream 0, packet 12: payload differs", from a report's "difference"
// object (the text at its '{').
std::string describe_difference(const char *difference);

#endif
