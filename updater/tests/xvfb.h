#pragma once

// An X server of its own for a test: Xvfb on the first free display.

#include <csignal>
#include <string>

#include "test_support/process.h"

class Xvfb
{
  public:
    ~Xvfb() { Stop(); }

    // Starts the server and waits for it to name its display; false when it
    // did not.
    bool Start()
    {
        test_support::options o;
        o.out = test_support::stream::pipe();
        // A server left by a test that died would hold its display.
        o.parent_death_signal = SIGTERM;
        server_ = test_support::process({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24",
                                         "-nolisten", "tcp", "-noreset"},
                                        o);
        std::string number;
        while (number.find('\n') == std::string::npos && server_.read_output(number, 30)) {
        }
        if (number.find('\n') == std::string::npos) {
            return false;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    // SIGTERM, on which Xvfb removes its lock file and socket; the group is
    // killed when that does not end it.
    void Stop()
    {
        if (server_.running()) {
            server_.signal_group(SIGTERM);
            server_.wait(10);
        }
        server_.kill_group();
    }

    const std::string &display() const { return display_; }

  private:
    test_support::process server_;
    std::string display_;
};
