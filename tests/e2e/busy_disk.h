// Another process that keeps a file system's journal busy: it writes a new file, flushes it,
// renames it over the last one and flushes the folder, again and again, in a folder of its own,
// until the handle goes away. While it runs, every new file and rename on the same file system
// may wait for the journal (tens of milliseconds here), whatever the program that makes them.
#ifndef OSTREL_TESTS_E2E_BUSY_DISK_H_
#define OSTREL_TESTS_E2E_BUSY_DISK_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ostrel::testing {

class BusyDisk {
 public:
  // Writes in `folder` (made if missing), on the file system under test.
  explicit BusyDisk(const std::string& folder) {
    ::mkdir(folder.c_str(), 0700);
    // Everything the child touches is made before the fork: after it only system calls run.
    const std::string tmp = folder + "/busy.tmp";
    const std::string done = folder + "/busy";
    const std::vector<char> block(kBlock, 'b');
    pid_ = ::fork();
    if (pid_ != 0) {
      return;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (;;) {
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, block.data(), block.size());
        ::fsync(fd);
        ::close(fd);
      }
      ::rename(tmp.c_str(), done.c_str());
      if (dir >= 0) {
        ::fsync(dir);
      }
    }
  }
  ~BusyDisk() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  BusyDisk(const BusyDisk&) = delete;
  BusyDisk& operator=(const BusyDisk&) = delete;

 private:
  static constexpr size_t kBlock = size_t{256} << 10;
  pid_t pid_ = -1;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_BUSY_DISK_H_
