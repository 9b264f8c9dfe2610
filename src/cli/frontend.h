// The entry point of `ostrel`: the pre-flag words, the shared flag set, identity selection and
// the command table. Results go to standard output as JSON indented by two spaces; a failure
// is the error line "ostrel: <message>" on standard error with exit code 1.
//
// Exit codes: 0 success (also the usage text without arguments, help, --help, -h); 1 every
// error line; 2 an unrecognised word (after the credential test) and a flag error.
#ifndef OSTREL_CLI_FRONTEND_H_
#define OSTREL_CLI_FRONTEND_H_

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel::cli {

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Runs one command. `args` are the process arguments after the program name.
int Main(const std::vector<std::string>& args, Streams io);

// Prints `value` as two-space indented JSON and a newline.
void out(std::ostream& os, const JSON& value);
// Writes the error line and returns its exit code (1).
int fatal(std::ostream& err, const std::string& message);

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_FRONTEND_H_
