// Runs the real ups-hal-addon the way the HAL daemon does: a private
// dbus-daemon as the system bus, hald-sim starting the addon named by the
// device's "info.addons", the libusb stand-in with a simulated UPS in front
// of the real libusb, and the daemon's account given through nss_wrapper.
// Everything a test starts is ended in TearDown, also when the test fails.
#ifndef UPS_TESTS_ADDON_FIXTURE_H
#define UPS_TESTS_ADDON_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "frame_hald_fixture.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"

// One Cypress-bridged UPS (0665:5161) with the stand-in's default model.
extern const char ADDON_UPS[];

class AddonTest : public testing::Test
{
  protected:
    static constexpr const char *UDI = "/org/freedesktop/Hal/devices/usb_device_665_5161_ups";

    void SetUp() override;
    void TearDown() override;

    // The account "haldaemon" with these ids; none leaves it out.
    void set_account(std::optional<unsigned> uid);
    void write_scenario(const std::string &text);
    // Lines for the stand-in's control file; they apply at the next USB call.
    void control(const std::string &lines);

    bool start_bus();
    void stop_bus();
    // A stuck bus at the system bus's address: accepts and never answers.
    bool start_stuck_bus();
    void stop_stuck_bus();
    // Its log: "accept N" for each connection, "eof N" when the client
    // closed it.
    std::vector<std::string> stuck_bus_log() const;
    // Starts hald-sim, which starts the addon for UDI, and waits for its
    // address. debug sets TAVO_HAL_DEBUG.
    bool start_hald(const std::vector<std::string> &extra = {}, const char *debug = nullptr);
    // hald-sim's exit status (the addon's, with --exit-with-addon), 128 +
    // signal when it was killed, -1 when it has not ended in time (it then
    // runs on).
    int hald_exit(double seconds);
    // Waits for hald-sim's journal to show the addon ready.
    bool wait_ready();
    // The bus, hald-sim (which ends with the addon) and the addon at debug
    // level 2, ready: the addon's pid, or -1 with the failure recorded.
    pid_t start_addon_to_its_end();
    // Waits until a poll has sent its query and waits for the UPS's answer.
    bool poll_waits_for_the_ups();
    // Runs the addon alone with the test environment plus these variables,
    // for 20 seconds at most.
    test_support::result run_addon_alone(const std::vector<std::string> &env);

    // The addon's process (hald-sim's child), -1 when there is none.
    pid_t addon_pid();
    // What hald-sim and the addon printed on standard output / error.
    std::string out() const;
    std::string err() const;
    std::vector<std::string> hald_journal() const;
    // Lines of the USB journal that start with prefix.
    std::vector<std::string> usb_journal(const std::string &prefix = "") const;
    // Method calls through hald-sim with gdbus, as a person would; its
    // standard error comes in out too.
    test_support::result gdbus_call(const std::string &method,
                                    const std::vector<std::string> &args);
    // The system bus's unique connection names, seen with dbus-send.
    std::vector<std::string> bus_names();

    std::optional<int> hal_int(const char *key);
    std::optional<bool> hal_bool(const char *key);

    static size_t count_of(const std::string &text, const std::string &needle);

    // Reachable for the account the addon switches to.
    test_support::scratch_dir scratch{"ups-addon-test"};
    std::string dir = scratch.path();
    std::string hald_address;
    test_support::process bus;
    test_support::process stuck_bus;
    test_support::process hald;
    hald_observer obs;

  private:
    test_support::options environment(const std::vector<std::string> &extra) const;
    std::string bus_address() const;
};

#endif
