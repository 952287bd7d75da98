// Soak: thousands of status polls against a simulated UPS that randomly
// stalls, times out, garbles or drops its replies, resets, and is unplugged
// and plugged in again. A model of the UPS's byte queue says what each poll
// must see; the driver's link state has to agree after every poll.
//
// UPS_SOAK_SECONDS runs for that long instead of the short default;
// UPS_SOAK_SEED repeats a run.
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <random>
#include <string>

#include "driver/lifecycle.h"
#include "driver_fixture.h"
#include "frame/globals.h"
#include "usb/transport.h"

namespace
{

// What the UPS does during one poll.
enum class Event {
    clean,
    garbled,      // a reply that fails the start-character check
    no_answer,    // nothing comes back
    read_timeout, // the first interrupt read times out; the reply stays queued
    stall,        // the endpoint stalls and is cleared; the reply stays queued
    gone,         // the read says the device is gone; the handle is closed
    reset,        // the command times out hard: reset (queue flushed) and close
    unplug,       // pulled out for a few polls
};

struct Model {
    struct Reply {
        bool valid;
        bool on_battery;
    };
    std::deque<Reply> queue; // replies in the bridge not yet read
    bool closed = false;
    bool plugged = true;
    int failures = 0;
    int warnings = 0;
    int notices = 0;

    void fail()
    {
        if (failures == 3) {
            warnings++;
        }
        if (failures <= 3) {
            failures++;
        }
    }
    void succeed()
    {
        if (failures > 3) {
            notices++;
        }
        failures = 0;
    }
};

class Soak : public DriverTest
{
};

TEST_F(Soak, LinkStateFollowsTheUps)
{
    const char *seconds_env = getenv("UPS_SOAK_SECONDS");
    const double seconds = seconds_env ? strtod(seconds_env, nullptr) : 0;
    const long default_polls = 3000;
    const char *seed_env = getenv("UPS_SOAK_SEED");
    const unsigned seed =
        seed_env ? static_cast<unsigned>(strtoul(seed_env, nullptr, 10)) : std::random_device{}();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("UPS_SOAK_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);

    start();
    Model m;
    bool on_battery = false;
    int unplugged_for = 0;
    long polls = 0;
    testing::internal::CaptureStderr();
    auto began = std::chrono::steady_clock::now();

    auto running = [&] {
        if (seconds > 0) {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() <
                   seconds;
        }
        return polls < default_polls;
    };

    while (running() && !HasFailure()) {
        polls++;
        std::string lines = "device ups\nclear_faults\n";
        if (rng() % 25 == 0) {
            on_battery = !on_battery;
            lines += on_battery ? "bits 10001001\n" : "bits 00001001\n";
        }

        Event e = Event::clean;
        if (unplugged_for > 0) {
            if (--unplugged_for == 0) {
                lines += "plug\n";
                m.plugged = true;
            }
        } else {
            unsigned r = rng() % 100;
            e = r < 55   ? Event::clean
                : r < 65 ? Event::garbled
                : r < 71 ? Event::no_answer
                : r < 79 ? Event::read_timeout
                : r < 85 ? Event::stall
                : r < 90 ? Event::gone
                : r < 95 ? Event::reset
                         : Event::unplug;
        }
        switch (e) {
        case Event::clean:
            break;
        case Event::garbled:
            lines += "fault reply garbled\n";
            break;
        case Event::no_answer:
            lines += "fault reply empty\n";
            break;
        case Event::read_timeout:
            lines += "fault interrupt ETIMEDOUT\n";
            break;
        case Event::stall:
            lines += "fault interrupt EPIPE\n";
            break;
        case Event::gone:
            lines += "fault interrupt ENODEV\n";
            break;
        case Event::reset:
            lines += "fault control ETIME\n";
            break;
        case Event::unplug:
            lines += "unplug\n";
            unplugged_for = 1 + static_cast<int>(rng() % 8);
            break;
        }
        usb->control(lines);

        // What the driver must see.
        bool ok = false;
        std::optional<Model::Reply> read;
        if (e == Event::unplug) {
            m.plugged = false;
            m.queue.clear();
        }
        if (!m.plugged) {
            m.closed = true;
        } else {
            m.closed = false; // reopened when it was closed
            if (e == Event::reset) {
                m.queue.clear();
                m.closed = true;
            } else {
                if (e != Event::no_answer) {
                    m.queue.push_back({e != Event::garbled, on_battery});
                }
                if (e == Event::gone) {
                    m.closed = true;
                }
                if (e != Event::read_timeout && e != Event::stall && e != Event::gone &&
                    !m.queue.empty()) {
                    read = m.queue.front();
                    m.queue.pop_front();
                    ok = read->valid;
                }
            }
        }
        if (ok) {
            m.succeed();
        } else {
            m.fail();
        }

        driver_update_info();

        ASSERT_EQ(comm_failures, m.failures)
            << "poll " << polls << " event " << static_cast<int>(e);
        ASSERT_EQ(usb_handle == nullptr, m.closed)
            << "poll " << polls << " event " << static_cast<int>(e);
        if (ok) {
            ASSERT_EQ(ac_present, read->on_battery ? 0 : 1) << "poll " << polls;
        }
        if (polls % 200 == 0) {
            ASSERT_EQ(hal_bool("ac_adaptor.present"), ac_present == 1) << "poll " << polls;
        }
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(polls, 100);
    EXPECT_EQ((int)count_of(log, "Communications with UPS lost: status read failed!"), m.warnings);
    EXPECT_EQ((int)count_of(log, "Communications with UPS re-established"), m.notices);
    EXPECT_GT(m.notices, 0);
    RecordProperty("polls", std::to_string(polls));
}

} // namespace
