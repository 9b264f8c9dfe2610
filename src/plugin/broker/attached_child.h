// A harness started for the user: a program from the search path that shares this process's
// terminal (its three standard streams) and runs in a process group of its own, which this
// process waits for.
#ifndef OSTREL_PLUGIN_ATTACHED_CHILD_H_
#define OSTREL_PLUGIN_ATTACHED_CHILD_H_

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::plugin {

// The executable `name` resolves to on `searchPath` (colon-separated; an empty entry is the
// working folder): the first regular file there that this process may execute. A name with a
// slash is taken as it is. Fails with `exec: "<name>": executable file not found in $PATH`.
tl::expected<std::string, std::string> lookPath(std::string_view name,
                                                std::string_view searchPath);

// Runs argv[0], looked up on PATH, with `argv` and exactly `env` ("NAME=value" entries) as its
// environment, and waits for it to end. The child inherits standard input, output and error and
// no other descriptor, starts with no signal blocked or ignored, and leads a new process group.
// When standard input is a terminal whose foreground this process holds, the terminal's
// foreground passes to the child's group while it runs (so the child can read it and gets the
// user's Ctrl-C) and comes back afterwards; a child stopped from the terminal stops this process
// too, and both continue together. SIGINT, SIGTERM and SIGHUP sent to this process meanwhile
// are passed on to the child's group.
// The error is "exit status N" or "signal: <name>" when the child did not exit with 0, or the
// reason it could not start.
tl::expected<void, std::string> runAttached(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_ATTACHED_CHILD_H_
