// A USB stick for tests: a 64 MB exFAT image on a loop device, mounted with Debian's exfat-fuse
// (mkfs.exfat from exfatprogs), as a desktop mounts a stick. It needs root, FUSE and a free
// loop device; where the machine lacks one, `available()` is false and `why()` says what is
// missing, so a test can skip with that. Everything is undone when the object goes.
#ifndef OSTREL_TESTS_SUPPORT_EXFAT_STICK_H_
#define OSTREL_TESTS_SUPPORT_EXFAT_STICK_H_

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace ostrel::testing {

class ExfatStick {
 public:
  ExfatStick() { mount(); }
  ~ExfatStick() { unmount(); }
  ExfatStick(const ExfatStick&) = delete;
  ExfatStick& operator=(const ExfatStick&) = delete;

  [[nodiscard]] bool available() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  // The stick's root folder. REQUIRES: available().
  [[nodiscard]] const std::string& path() const { return mountPoint_; }

 private:
  // Runs a shell command, its output (standard error included) in `out`; whether it succeeded.
  static bool run(const std::string& cmd, std::string* out = nullptr) {
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
      return false;
    }
    std::array<char, 512> buf{};
    std::string got;
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) {
      got += buf.data();
    }
    const int status = ::pclose(p);
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) {
      got.pop_back();
    }
    if (out != nullptr) {
      *out = got;
    }
    return status == 0;
  }

  void mount() {
    if (::geteuid() != 0) {
      why_ = "mounting a stick needs root";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no FUSE device (/dev/fuse)";
      return;
    }
    std::string out;
    if (!run("command -v mount.exfat-fuse && command -v mkfs.exfat && command -v losetup", &out)) {
      why_ = "exfat-fuse, exfatprogs or losetup is not installed";
      return;
    }
    char tmpl[] = "/tmp/ostrel-stick-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    image_ = dir_ + "/stick.img";
    mountPoint_ = dir_ + "/stick";
    std::filesystem::create_directory(mountPoint_);
    if (!run("truncate -s 64M '" + image_ + "' && mkfs.exfat -L STICK '" + image_ + "'", &out)) {
      why_ = "mkfs.exfat failed: " + out;
      return;
    }
    // exfat-fuse mounts only a block device, as a stick is.
    if (!run("losetup -f --show '" + image_ + "'", &out) || !out.starts_with("/dev/")) {
      why_ = "no free loop device: " + out;
      return;
    }
    loop_ = out;
    if (!run("mount.exfat-fuse '" + loop_ + "' '" + mountPoint_ + "'", &out)) {
      why_ = "mount.exfat-fuse failed: " + out;
      return;
    }
    mounted_ = true;
  }

  void unmount() {
    if (mounted_) {
      // A program that still has a file open there keeps the stick busy for a moment.
      for (int i = 0; i < 50 && !run("umount '" + mountPoint_ + "'"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      run("umount -l '" + mountPoint_ + "'");
    }
    if (!loop_.empty()) {
      run("losetup -d '" + loop_ + "'");
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  bool mounted_ = false;
  std::string why_;
  std::string dir_;
  std::string image_;
  std::string mountPoint_;
  std::string loop_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_EXFAT_STICK_H_
