// Runs the Q1 driver in the test process against the real pieces: the USB
// transport on the libusb stand-in and the publication on a private
// hald-sim. A tap on the driver's calls of the state interface records what
// it published, also the variables that have no HAL property.
#ifndef UPS_TESTS_DRIVER_FIXTURE_H
#define UPS_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame_hald_fixture.h"
#include "usb_sim_fixture.h"

// What the driver handed to dstate_setinfo, status_set and alarm_add, in
// order: "set <variable>=<value>", "status <token>", "alarm <text>".
extern std::vector<std::string> tap_events;

// The tapped events that start with prefix.
std::vector<std::string> tapped(const std::string &prefix);
// The value last published for a variable, if any.
std::optional<std::string> tapped_value(const std::string &variable);

// One Cypress-bridged UPS (0665:5161) with the stand-in's default model.
extern const char DEFAULT_UPS[];

class DriverTest : public ::testing::Test
{
  protected:
    static constexpr const char *UDI = "/org/freedesktop/Hal/devices/usb_ups_driver_test";

    void SetUp() override;
    void TearDown() override;

    // Points the stand-in at a scenario, registers the driver variables,
    // gives the listed ones values and opens the UPS (driver_init_device).
    void open_ups(const std::string &scenario = DEFAULT_UPS,
                  const std::vector<std::pair<std::string, std::string>> &vars = {});
    // Undoes open_ups and start (the driver's cleanup and state reset), so
    // that one test can start the driver again.
    void stop_driver();
    // open_ups, then driver_init_info.
    void start(const std::string &scenario = DEFAULT_UPS,
               const std::vector<std::pair<std::string, std::string>> &vars = {});

    // Runs fn with the given debug level and returns what it logged.
    static std::string logged(int level, const std::function<void()> &fn);

    // Current HAL properties of the device (none when missing).
    std::optional<int> hal_int(const char *key);
    std::optional<bool> hal_bool(const char *key);
    std::optional<std::string> hal_string(const char *key);
    // hald-sim's journal lines that start with "commit".
    std::vector<std::string> hal_commits();

    // The command lines the simulated UPS received, with \r written out.
    std::vector<std::string> ups_commands();

    hald_sim_process hald;
    hald_observer obs;
    std::unique_ptr<UsbSim> usb;
};

// Occurrences of needle in text.
size_t count_of(const std::string &text, const std::string &needle);

#endif
