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
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"

namespace ostrel::cli {

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// A command word whose work lives outside this library (the harness plugin), handed every
// argument after the word before any flag is read. Registered by the program before Main.
using WordFn = tl::expected<void, std::string> (*)(const std::vector<std::string>& args,
                                                   Streams io);
void RegisterWord(const std::string& word, WordFn fn);
// A registered word that chooses its own exit code (the harness hooks, which never fail their
// harness, and the wake hook, whose exit code 2 carries meaning).
using ExitWordFn = int (*)(const std::vector<std::string>& args, Streams io);
void RegisterExitWord(const std::string& word, ExitWordFn fn);

// Whether Main answers `word` as a command (the registered words included) rather than with
// the usage text.
[[nodiscard]] bool IsCommandWord(const std::string& word);
// Every word IsCommandWord accepts, sorted.
[[nodiscard]] std::vector<std::string> CommandWords();

// Runs one command. `args` are the process arguments after the program name.
int Main(const std::vector<std::string>& args, Streams io);

// Prints `value` as two-space indented JSON and a newline.
void out(std::ostream& os, const JSON& value);
// Writes the error line and returns its exit code (1).
int fatal(std::ostream& err, const std::string& message);

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_FRONTEND_H_
