// Other processes as the ancestor walk of the harness plugin reads them: parent, command line,
// working folder and executable. Linux reads /proc; Windows takes the parent from a Toolhelp
// snapshot, the executable from QueryFullProcessImageNameW, and the command line and folder
// from the process's PEB (the documented query for the command line is missing from wine).
#ifndef OSTREL_BASE_PLATFORM_PROCESS_INFO_H_
#define OSTREL_BASE_PLATFORM_PROCESS_INFO_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

pid_t ParentProcessId();
std::optional<pid_t> ProcessParent(pid_t pid);
// The arguments, program name first; nullopt when they pass `limit` bytes or cannot be read.
std::optional<std::vector<std::string>> ProcessCommandLine(pid_t pid, size_t limit);
std::optional<std::string> ProcessWorkingDirectory(pid_t pid);
// The program's path; one replaced on disk while it runs still names the program it was.
std::optional<std::string> ProcessExecutable(pid_t pid);

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_PROCESS_INFO_H_
