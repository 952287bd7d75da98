// The HAL client library against the daemon stand-in: direct context,
// queries, errors, capabilities, the interface claim with call forwarding,
// and the stand-in's addon start and shutdown.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "frame_hald_fixture.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"
#include <libhal.h>

namespace
{

const char UDI[] = "/org/freedesktop/Hal/devices/usb_ups_client";
const char UPS_IFACE[] = "org.freedesktop.Hal.Device.UPS";

using strings = std::vector<std::string>;

using test_support::read_file;

// A scratch directory for one test, removed however the test ends.
struct scratch_dir : test_support::scratch_dir {
    scratch_dir() : test_support::scratch_dir("hald-sim-addon") {}
};

// ctx stands for the addon's connection and obs is a second, independent one to the same daemon.
// All calls of a test share one error, which has to be emptied with take_error before it can be
// filled again.
class frame_halclient_test : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        // The client library reads the address from the environment, so this has to come before
        // the context is made.
        setenv("HALD_DIRECT_ADDR", sim.address.c_str(), 1);
        dbus_error_init(&error);
        ctx = libhal_ctx_init_direct(&error);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(obs.open(sim.address));
    }

    void TearDown() override
    {
        dbus_error_free(&error);
        // ctx is null when a test has already freed it; the library answers that with FALSE.
        libhal_ctx_free(ctx);
        unsetenv("HALD_DIRECT_ADDR");
    }

    // Gives the name of the pending error, or an empty string if there is none, and makes the
    // error ready for the next call.
    std::string take_error()
    {
        // Copied into a string first, because freeing the error also frees its name.
        std::string name = dbus_error_is_set(&error) ? error.name : "";
        dbus_error_free(&error);
        dbus_error_init(&error);
        return name;
    }

    hald_sim_process sim;
    hald_observer obs;
    LibHalContext *ctx = nullptr;
    DBusError error;
};

TEST(frame_halclient, init_without_or_with_a_bad_address)
{
    DBusError error;
    dbus_error_init(&error);
    unsetenv("HALD_DIRECT_ADDR");
    EXPECT_EQ(libhal_ctx_init_direct(&error), nullptr);
    EXPECT_TRUE(dbus_error_is_set(&error));
    dbus_error_free(&error);

    // The address is well formed, but no socket exists there, so it is the connecting that fails.
    setenv("HALD_DIRECT_ADDR", "unix:path=/nonexistent/hald.sock", 1);
    EXPECT_EQ(libhal_ctx_init_direct(&error), nullptr);
    EXPECT_TRUE(dbus_error_is_set(&error));
    dbus_error_free(&error);
    // A caller may pass no error; the failure then shows only in the null result.
    EXPECT_EQ(libhal_ctx_init_direct(nullptr), nullptr);
    unsetenv("HALD_DIRECT_ADDR");
    EXPECT_EQ(libhal_ctx_get_dbus_connection(nullptr), nullptr);
    EXPECT_FALSE(libhal_ctx_free(nullptr));
}

TEST_F(frame_halclient_test, properties_round_trip)
{
    EXPECT_NE(libhal_ctx_get_dbus_connection(ctx), nullptr);
    // The setters only fill this local set. Nothing reaches the daemon before the commit, which is
    // why the journal has one line for three properties, in the order they were added.
    LibHalChangeSet *cs = libhal_device_new_changeset(UDI);
    ASSERT_NE(cs, nullptr);
    EXPECT_TRUE(libhal_changeset_set_property_string(cs, "battery.model", "M 1"));
    EXPECT_TRUE(libhal_changeset_set_property_int(cs, "battery.voltage.current", -13));
    EXPECT_TRUE(libhal_changeset_set_property_bool(cs, "battery.present", TRUE));
    EXPECT_TRUE(libhal_device_commit_changeset(ctx, cs, &error));
    // Committing does not use up the set; the caller still has to free it.
    libhal_device_free_changeset(cs);

    EXPECT_TRUE(libhal_device_property_exists(ctx, UDI, "battery.model", &error));
    // A missing property is a normal answer here: FALSE with no error set. The getters treat it as
    // an error instead.
    EXPECT_FALSE(libhal_device_property_exists(ctx, UDI, "battery.serial", &error));
    EXPECT_EQ(take_error(), "");
    char *model = libhal_device_get_property_string(ctx, UDI, "battery.model", &error);
    EXPECT_STREQ(model, "M 1");
    // Strings from the library go back through its own free function.
    libhal_free_string(model);
    EXPECT_EQ(libhal_device_get_property_int(ctx, UDI, "battery.voltage.current", &error), -13);
    EXPECT_TRUE(libhal_device_get_property_bool(ctx, UDI, "battery.present", &error));
    EXPECT_EQ(take_error(), "");

    EXPECT_EQ(obs.journal(), (strings{std::string("commit ") + UDI +
                                      " battery.model=string:\"M 1\" "
                                      "battery.voltage.current=int:-13 "
                                      "battery.present=bool:true"}));
}

TEST_F(frame_halclient_test, query_errors_are_reported)
{
    EXPECT_EQ(libhal_device_get_property_string(ctx, UDI, "missing", &error), nullptr);
    EXPECT_EQ(take_error(), "org.freedesktop.Hal.NoSuchProperty");
    obs.set_int(UDI, "number", 5);
    EXPECT_EQ(libhal_device_get_property_string(ctx, UDI, "number", &error), nullptr);
    EXPECT_EQ(take_error(), "org.freedesktop.Hal.TypeMismatch");
    // The result is not checked, because FALSE is also a valid property value; only the error
    // tells the two apart.
    libhal_device_get_property_bool(ctx, UDI, "number", &error);
    EXPECT_EQ(take_error(), "org.freedesktop.Hal.TypeMismatch");
    // Errors can also be ignored by passing no error.
    EXPECT_EQ(libhal_device_get_property_int(ctx, UDI, "missing", nullptr), -1);

    // Malformed input becomes an error instead of aborting in libdbus.
    EXPECT_FALSE(libhal_device_property_exists(ctx, "not a path", "key", &error));
    EXPECT_EQ(take_error(), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_FALSE(libhal_device_property_exists(ctx, UDI, "bad\xff", &error));
    EXPECT_EQ(take_error(), "org.freedesktop.DBus.Error.InvalidArgs");
    // The unusable device path is reported by the commit below.
    LibHalChangeSet *cs = libhal_device_new_changeset("no/path");
    // The byte ff cannot occur in UTF-8, which libdbus demands of its strings. The setters take no
    // error argument, so a refused key or value shows only in their FALSE result.
    EXPECT_FALSE(libhal_changeset_set_property_string(cs, "key", "bad\xff"));
    EXPECT_FALSE(libhal_changeset_set_property_string(cs, "bad\xff", "text"));
    EXPECT_FALSE(libhal_changeset_set_property_int(cs, "bad\xff", 1));
    EXPECT_FALSE(libhal_changeset_set_property_bool(cs, "bad\xff", TRUE));
    EXPECT_FALSE(libhal_device_commit_changeset(ctx, cs, &error));
    EXPECT_EQ(take_error(), "org.freedesktop.DBus.Error.InvalidArgs");
    libhal_device_free_changeset(cs);
    EXPECT_EQ(libhal_device_new_changeset(nullptr), nullptr);
    // Even without a context and a set, the caller gets an error and not just FALSE.
    EXPECT_FALSE(libhal_device_commit_changeset(nullptr, nullptr, &error));
    EXPECT_NE(take_error(), "");

    obs.fail("SetMultipleProperties", "org.freedesktop.Hal.Sim.Refused");
    cs = libhal_device_new_changeset(UDI);
    libhal_changeset_set_property_int(cs, "x", 1);
    // The daemon's error name reaches the caller unchanged.
    EXPECT_FALSE(libhal_device_commit_changeset(ctx, cs, &error));
    EXPECT_EQ(take_error(), "org.freedesktop.Hal.Sim.Refused");
    libhal_device_free_changeset(cs);
}

TEST_F(frame_halclient_test, capabilities_claim_and_ready_are_journalled)
{
    EXPECT_TRUE(libhal_device_add_capability(ctx, UDI, "battery", &error));
    // The newline in the description is journalled as an escape sequence, so that each event stays
    // on one line.
    EXPECT_TRUE(libhal_device_claim_interface(ctx, UDI, UPS_IFACE, "    <method/>\n", &error));
    EXPECT_TRUE(libhal_device_addon_is_ready(ctx, UDI, &error));
    EXPECT_EQ(take_error(), "");
    std::string u = UDI;
    EXPECT_EQ(obs.journal(),
              (strings{"capability " + u + " battery",
                       "claim " + u + " " + UPS_IFACE + " \"    <method/>\\n\"", "ready " + u}));
    // Another connection cannot take the interface over.
    LibHalContext *other = libhal_ctx_init_direct(&error);
    ASSERT_NE(other, nullptr);
    // A claim belongs to a connection, not to a process: this second context lives in the same
    // test program and is refused all the same.
    EXPECT_FALSE(libhal_device_claim_interface(other, UDI, UPS_IFACE, "", &error));
    EXPECT_EQ(take_error(), "org.freedesktop.Hal.Device.InterfaceAlreadyClaimed");
    libhal_ctx_free(other);

    obs.fail("AddonIsReady", "org.freedesktop.Hal.Sim.NotNow");
    EXPECT_FALSE(libhal_device_addon_is_ready(ctx, UDI, &error));
    EXPECT_EQ(take_error(), "org.freedesktop.Hal.Sim.NotNow");
}

// Waits on the addon's connection for one forwarded call.
DBusMessage *next_call(DBusConnection *conn)
{
    // Each round waits at most 100 ms, so the search gives up after about ten seconds. Messages
    // other than method calls are dropped on the way. The caller owns the returned message.
    for (int i = 0; i < 100; i++) {
        dbus_connection_read_write(conn, 100);
        DBusMessage *msg = dbus_connection_pop_message(conn);
        if (msg != nullptr && dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return msg;
        }
        if (msg != nullptr) {
            dbus_message_unref(msg);
        }
    }
    return nullptr;
}

// Calls a method of the claimed interface from the observer, without
// waiting for the answer.
DBusPendingCall *start_call(DBusConnection *conn, const char *member, const dbus_bool_t *arg)
{
    DBusMessage *call = dbus_message_new_method_call(nullptr, UDI, UPS_IFACE, member);
    if (arg != nullptr) {
        dbus_message_append_args(call, DBUS_TYPE_BOOLEAN, arg, DBUS_TYPE_INVALID);
    }
    DBusPendingCall *pending = nullptr;
    // libdbus gives up on the answer after five seconds and then supplies an error reply itself,
    // so a later wait cannot hang.
    dbus_connection_send_with_reply(conn, call, &pending, 5000);
    // Nothing pumps this connection while the test waits on the addon's side, so the call has to
    // leave now.
    dbus_connection_flush(conn);
    dbus_message_unref(call);
    return pending;
}

// Waits for the answer and uses up the pending call. The returned message belongs to the caller.
DBusMessage *finish_call(DBusPendingCall *pending)
{
    dbus_pending_call_block(pending);
    DBusMessage *answer = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    return answer;
}

// Takes over the caller's reference to the reply and flushes, because the test next blocks on the
// other connection and would leave a queued answer unsent.
void send_answer(DBusConnection *conn, DBusMessage *reply)
{
    dbus_connection_send(conn, reply, nullptr);
    dbus_connection_flush(conn);
    dbus_message_unref(reply);
}

TEST_F(frame_halclient_test, claimed_interface_calls_are_forwarded)
{
    ASSERT_TRUE(libhal_device_claim_interface(ctx, UDI, UPS_IFACE, "", &error));
    // Borrowed from the context: it is used for receiving the calls but not released here.
    DBusConnection *addon = libhal_ctx_get_dbus_connection(ctx);

    // A reply with a value travels back to the caller.
    dbus_bool_t on = TRUE;
    // The same thread plays caller and addon, so the call is only started here and its answer
    // collected after the addon's part is done.
    DBusPendingCall *pending = start_call(obs.conn, "SetBeeper", &on);
    ASSERT_NE(pending, nullptr);
    DBusMessage *got = next_call(addon);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(dbus_message_get_member(got), "SetBeeper");
    EXPECT_STREQ(dbus_message_get_path(got), UDI);
    dbus_bool_t arg = FALSE;
    EXPECT_TRUE(dbus_message_get_args(got, nullptr, DBUS_TYPE_BOOLEAN, &arg, DBUS_TYPE_INVALID));
    EXPECT_TRUE(arg);
    // The daemon keeps serving the addon while the caller waits (the
    // driver publishes from inside its command handlers).
    EXPECT_FALSE(libhal_device_property_exists(ctx, UDI, "battery.model", &error));
    EXPECT_EQ(take_error(), "");
    // Built from the received call, whose serial and sender it takes over, so got has to live
    // until then.
    DBusMessage *reply = dbus_message_new_method_return(got);
    dbus_int32_t code = -1;
    dbus_message_append_args(reply, DBUS_TYPE_INT32, &code, DBUS_TYPE_INVALID);
    send_answer(addon, reply);
    dbus_message_unref(got);
    DBusMessage *answer = finish_call(pending);
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(dbus_message_get_type(answer), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    // Starts at 0 so that the -1 can only come from the relayed message.
    dbus_int32_t relayed = 0;
    EXPECT_TRUE(
        dbus_message_get_args(answer, nullptr, DBUS_TYPE_INT32, &relayed, DBUS_TYPE_INVALID));
    EXPECT_EQ(relayed, -1);
    dbus_message_unref(answer);

    // An error reply keeps its name.
    pending = start_call(obs.conn, "Shutdown", nullptr);
    ASSERT_NE(pending, nullptr);
    got = next_call(addon);
    ASSERT_NE(got, nullptr);
    send_answer(addon, dbus_message_new_error(got, "org.example.Failed", "no"));
    dbus_message_unref(got);
    answer = finish_call(pending);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(dbus_message_get_error_name(answer), "org.example.Failed");
    dbus_message_unref(answer);

    // An addon that goes away answers with an error, and its claim ends.
    pending = start_call(obs.conn, "Shutdown", nullptr);
    ASSERT_NE(pending, nullptr);
    got = next_call(addon);
    ASSERT_NE(got, nullptr);
    dbus_message_unref(got);
    // Freeing the context without having answered closes the addon's connection while the caller
    // is still waiting.
    libhal_ctx_free(ctx);
    // Keeps TearDown from freeing the context a second time.
    ctx = nullptr;
    answer = finish_call(pending);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(dbus_message_get_error_name(answer), "org.freedesktop.DBus.Error.NoReply");
    dbus_message_unref(answer);
    // The claim is gone, so the daemon refuses this call itself instead of forwarding it.
    obs.release(obs.call(UDI, UPS_IFACE, "Shutdown"));
    EXPECT_EQ(obs.last_error, "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST(frame_hald_sim, starts_the_addon_and_ends_it_on_sigterm)
{
    scratch_dir dir;
    std::string journal = dir.path() + "/journal";
    hald_sim_process sim;
    // The addon writes far more than a pipe holds before it settles down.
    ASSERT_TRUE(sim.start({"--journal", journal, "--udi", UDI, "--exec", "/bin/sh", "-c",
                           "echo \"$UDI $HALD_DIRECT_ADDR\"; head -c 200000 /dev/zero | tr '\\0' x;"
                           " echo; exec sleep 60"}));
    std::string expected = sim.address + "\n" + UDI + " " + sim.address + "\n";
    std::string text;
    // 200001 is the 200000 letters plus the newline of the second echo. Reaching the full count
    // shows that the output is read while the addon runs; otherwise it would block on a full pipe.
    test_support::eventually(
        [&] { return (text = sim.output()).size() >= expected.size() + 200001; }, 10, 0.01);
    // hald-sim prints its address first; the addon has UDI and HALD_DIRECT_ADDR.
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_EQ(text.size(), expected.size() + 200001);
    // The addon is ended with SIGTERM before the daemon exits with 0.
    EXPECT_EQ(sim.stop(), 0);
    // exec replaced the shell with sleep, so the process that the daemon started is the one that
    // signal 15, SIGTERM, ends.
    EXPECT_EQ(read_file(journal), std::string("exit ") + UDI + " signal 15\n");
}

TEST(frame_hald_sim, an_addon_that_ignores_sigterm_is_killed)
{
    scratch_dir dir;
    std::string ready = dir.path() + "/ready";
    std::string journal = dir.path() + "/journal";
    hald_sim_process sim;
    ASSERT_TRUE(
        sim.start({"--journal", journal, "--term-grace", "1", "--udi", UDI, "--exec", "/bin/sh",
                   "-c", "trap '' TERM; touch " + ready + "; while :; do sleep 0.1; done"}));
    // The file appears only after the trap is set. Stopping sooner could let SIGTERM end the
    // shell, and the journal would then show signal 15.
    test_support::eventually([&] { return access(ready.c_str(), F_OK) == 0; }, 5, 0.01);
    EXPECT_EQ(sim.stop(), 0);
    // Signal 9 is SIGKILL, sent once the grace time of 1 has passed without the addon ending.
    EXPECT_EQ(read_file(journal), std::string("exit ") + UDI + " signal 9\n");
}

TEST(frame_hald_sim, exit_with_addon_passes_its_status_and_journals_it)
{
    scratch_dir dir;
    std::string journal = dir.path() + "/journal";
    hald_sim_process sim;
    ASSERT_TRUE(sim.start({"--journal", journal, "--exit-with-addon", "--udi", UDI, "--exec",
                           "/bin/sh", "-c", "exit 3"}));
    // Nothing stops the simulator here: it ends by itself with its addon and takes over the
    // addon's status 3.
    EXPECT_EQ(sim.wait_exit(), 3);
    EXPECT_EQ(read_file(journal), std::string("exit ") + UDI + " status 3\n");
}

TEST(frame_hald_sim, rejects_bad_command_lines)
{
    // Each entry is a full command line. --udi and --exec are each refused alone, --addon-dir and
    // --exec are refused together, and an addon name containing a slash is refused too.
    for (const char *args :
         {"--udi /x", "--exec /bin/true", "--udi bad --exec /bin/true", "--bogus",
          "--fail Method=not-an-error", "--term-grace x", "--property a=int:1",
          "--udi /x --property a=int:x", "--udi /x --property a=real:1", "--addon-dir /tmp",
          "--udi /x --addon-dir /tmp", "--udi /x --property info.addons=string:a/b --addon-dir /",
          "--udi /x --addon-dir /tmp --exec /bin/true", "--list"}) {
        std::vector<std::string> argv = {HALD_SIM};
        // Splitting at blanks is enough because no argument in the list contains one.
        std::istringstream words(args);
        for (std::string word; words >> word;) {
            argv.push_back(word);
        }
        test_support::options o;
        o.out = o.err = test_support::stream::null();
        // A command line that was accepted by mistake could leave a daemon running, so the run is
        // limited.
        o.timeout_seconds = 30;
        test_support::result r = test_support::run(argv, o);
        ASSERT_NE(r.status, -1) << args;
        EXPECT_EQ(r.status, 2) << args;
    }
}

TEST(frame_libhal, exports_only_the_client_calls)
{
    // Lists the dynamic symbols that the library itself defines, which is all that a program
    // linking to it can use.
    test_support::result nm = test_support::run({"nm", "-D", "--defined-only", LIBHAL_SO});
    int calls = 0;
    for (const std::string &line : test_support::lines_of(nm.out)) {
        // The name is the last field of the line. Without a space, rfind gives npos, adding one
        // wraps to 0, and the whole line is taken.
        std::string name = line.substr(line.rfind(' ') + 1);
        if (name.rfind("libhal_", 0) == 0) {
            calls++;
        } else {
            ADD_FAILURE() << "unexpected export " << name;
        }
    }
    EXPECT_EQ(nm.status, 0) << nm.err;
    // A fixed count, so adding or removing an exported call needs a change here as well.
    EXPECT_EQ(calls, 17);
}

} // namespace

// The addon named by info.addons is started from the addon directory, and
// --list shows the device's properties as lshal does.
TEST(frame_hald_sim, starts_the_named_addon_and_lists_properties)
{
    scratch_dir dir;
    std::string addon = dir.path() + "/ups-test-addon";
    // The mode makes the script executable, as the daemon starts it directly. UDI is expanded by
    // the script when it runs, so the output proves that the variable was passed on.
    test_support::write_file(addon, "#!/bin/sh\necho \"started for $UDI\"\nexec sleep 60\n", 0755);
    hald_sim_process sim;
    ASSERT_TRUE(sim.start({"--udi", UDI, "--property", "info.addons=string:ups-test-addon",
                           "--property", "battery.charge_level.current=int:87", "--property",
                           "ac_adaptor.present=bool:false", "--addon-dir", dir.path()}));
    std::string started = std::string("started for ") + UDI + "\n";
    EXPECT_TRUE(test_support::eventually(
        [&] { return sim.output().find(started) != std::string::npos; }, 5, 0.01))
        << sim.output();

    test_support::options o;
    o.err = test_support::stream::inherit();
    test_support::result list = test_support::run({HALD_SIM, "--list", sim.address}, o);
    EXPECT_EQ(list.status, 0);
    // The properties come out sorted by name, not in the order of the command line. Integers are
    // shown in decimal and in hexadecimal: 87 is 0x57.
    EXPECT_EQ(list.out, std::string("udi = '") + UDI +
                            "'\n"
                            "  ac_adaptor.present = false  (bool)\n"
                            "  battery.charge_level.current = 87  (0x57)  (int)\n"
                            "  info.addons = 'ups-test-addon'  (string)\n"
                            "\n");
    EXPECT_EQ(sim.stop(), 0);
}

// --monitor prints each change of the device's properties, and ends when the
// daemon goes away.
TEST(frame_hald_sim, monitor_shows_changes_until_the_daemon_ends)
{
    hald_sim_process sim;
    ASSERT_TRUE(sim.start({"--udi", UDI, "--property", "battery.charge_level.current=int:87",
                           "--property", "ac_adaptor.present=bool:true"}));
    std::string out = sim.dir + "/monitor";
    test_support::options o;
    // The monitor keeps running, so its output goes to a file that can be read again and again
    // meanwhile.
    o.out = test_support::stream::file(out);
    o.err = test_support::stream::inherit();
    test_support::process monitor({HALD_SIM, "--list", sim.address, UDI, "--monitor"}, o);
    ASSERT_TRUE(monitor.started()) << monitor.outcome().err;
    auto shows = [&](const std::string &text) {
        return test_support::eventually(
            [&] { return read_file(out).find(text) != std::string::npos; }, 5, 0.01);
    };
    // The charge sorts last and the blank line closes the listing, so the whole first listing is
    // out. A change made earlier could end up in the listing and never be shown as a change.
    EXPECT_TRUE(shows("  battery.charge_level.current = 87  (0x57)  (int)\n\n")) << read_file(out);

    hald_observer obs;
    ASSERT_TRUE(obs.open(sim.address));
    obs.set_int(UDI, "battery.charge_level.current", 50);
    // libdbus wants the address of a string pointer, so the name needs a variable of its own.
    const char *key = "ac_adaptor.present";
    hald_observer::release(obs.call(UDI, "org.freedesktop.Hal.Device", "RemoveProperty",
                                    DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID));
    // The match begins at the colon; what the monitor prints before it is not checked.
    EXPECT_TRUE(shows(std::string(": ") + UDI +
                      " property battery.charge_level.current = 50  (0x32)  (int)\n"))
        << read_file(out);
    EXPECT_TRUE(shows(std::string(": ") + UDI + " property ac_adaptor.present removed\n"))
        << read_file(out);
    // Unchanged properties are not shown again.
    EXPECT_EQ(read_file(out).find(" property ac_adaptor.present = "), std::string::npos);

    EXPECT_EQ(sim.stop(), 0);
    if (!monitor.wait(5)) {
        ADD_FAILURE() << "the monitor outlived the daemon";
        // Ends the monitor and what it started, so that a failed test leaves no process behind.
        monitor.kill_group();
    }
    // Losing the daemon ends the monitor with status 1, not with 0.
    EXPECT_EQ(monitor.outcome().status, 1) << monitor.outcome().signal;
}
