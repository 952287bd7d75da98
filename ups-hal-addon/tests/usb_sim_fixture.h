// Runs the real USB transport against the libusb stand-in: a scenario in a
// fresh directory, the control file to steer it and the journal to check
// the bytes on the wire.
#ifndef UPS_TESTS_USB_SIM_FIXTURE_H
#define UPS_TESTS_USB_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/scratch_dir.h"

class UsbSim
{
  public:
    // Writes the scenario and points the stand-in at it; the stand-in
    // forgets any earlier scenario.
    explicit UsbSim(const std::string &scenario);
    UsbSim(const UsbSim &) = delete;
    UsbSim &operator=(const UsbSim &) = delete;

    // Appends lines to the control file; they apply at the next USB call.
    void control(const std::string &lines);
    // Journal lines that start with prefix (all lines for "").
    std::vector<std::string> journal(const std::string &prefix = "") const;
    // Starts a new journal section: journal() shows only what follows.
    void mark();

    const std::string &dir() const { return dir_; }

  private:
    test_support::scratch_dir scratch_{"usb-test"};
    std::string dir_;
    size_t mark_ = 0;
};

// The hex bytes of the data= field of a journal line ("51 31 0d ...").
std::string journal_data(const std::string &line);
// Value of a key=value field of a journal line.
std::string journal_field(const std::string &line, const std::string &key);

#endif
