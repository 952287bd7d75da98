// A fresh temporary directory for one test, removed with everything in it
// however the test ends: by the object's end, or at exit() of the process
// that made it.
#ifndef TEST_SUPPORT_SCRATCH_DIR_H
#define TEST_SUPPORT_SCRATCH_DIR_H

#include <sys/types.h>

#include <string>

namespace test_support
{

class scratch_dir
{
  public:
    // PREFIX-XXXXXX under $TMPDIR (or /tmp), with mode 0755 so that an
    // unprivileged account a test runs a program as can reach it. Throws
    // std::runtime_error when it cannot be made.
    explicit scratch_dir(const std::string &prefix = "test");
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // The same, written as a path is: dir / "name".
    std::string operator/(const std::string &name) const { return file(name); }
    // Removes the directory now, also what a test made read-only; false
    // when anything is left.
    bool remove();

  private:
    std::string path_;
    pid_t owner_;
    bool removed_ = false;
};

} // namespace test_support

#endif
