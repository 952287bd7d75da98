// The addon's D-Bus filter on a real peer connection, with a stand-in
// instant-command handler: the answers to SetBeeper for a driver that runs
// the command and for one that does not.
#include <dbus/dbus-glib-lowlevel.h>
#include <gtest/gtest.h>
#include <stdarg.h>

#include <string>
#include <vector>

#include "frame/addon.h"

namespace
{

// Cleared by SetUp before each test, so an empty string after a call proves that the handler did
// not run.
std::string last_command;
// SetUp leaves this alone: a test that expects the handler to run sets it before the call.
int command_result;

// Runs on the test's own thread, inside the main context iteration in set_beeper that dispatches
// the call, so plain globals without a lock are enough.
int fake_instcmd(const char *command, const char *extra)
{
    last_command = command;
    EXPECT_EQ(extra, nullptr);
    return command_result;
}

// A private D-Bus server on the default GLib main context whose one
// connection carries the addon's filter, and a client that the test pumps
// itself, so that it sees every message that comes back.
class DbusMethodsTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        DBusError error;
        dbus_error_init(&error);
        server = dbus_server_listen("unix:tmpdir=/tmp", &error);
        ASSERT_NE(server, nullptr) << error.message;
        // The callback is static, so the fixture travels as its data pointer. No free function is
        // given because the fixture outlives the server.
        dbus_server_set_new_connection_function(server, on_connection, this, nullptr);
        // The server accepts only when the default main context is iterated. The client below
        // therefore opens its socket first, and addon_side stays null until set_beeper pumps the
        // context.
        dbus_server_setup_with_g_main(server, nullptr);
        // The listen address names only a directory; this one holds the socket that was really
        // made. The string belongs to the caller.
        char *address = dbus_server_get_address(server);
        client = dbus_connection_open_private(address, &error);
        dbus_free(address);
        ASSERT_NE(client, nullptr) << error.message;
        upsh.instcmd = fake_instcmd;
        last_command.clear();
    }

    void TearDown() override
    {
        // The handler table outlives the fixture, so the fake must not stay in it.
        upsh.instcmd = nullptr;
        // Either pointer can be null here: client when SetUp stopped early, addon_side when the
        // server never got to accept.
        for (DBusConnection *conn : {client, addon_side}) {
            if (conn != nullptr) {
                // Private connections must be closed before their last reference goes; libdbus
                // treats dropping an open one as an error.
                dbus_connection_close(conn);
                dbus_connection_unref(conn);
            }
        }
        if (server != nullptr) {
            dbus_server_disconnect(server);
            dbus_server_unref(server);
        }
        // Runs what the closed connections left on the default context, which all tests in the
        // process share.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    static void on_connection(DBusServer *, DBusConnection *conn, void *data)
    {
        auto *self = static_cast<DbusMethodsTest *>(data);
        // libdbus gives up the new connection when this callback returns unless a reference was
        // taken; TearDown drops it.
        self->addon_side = dbus_connection_ref(conn);
        dbus_connection_setup_with_g_main(conn, nullptr);
        dbus_connection_add_filter(conn, dbus_filter_function, nullptr, nullptr);
    }

    // Calls SetBeeper with the arguments and returns every message that
    // comes back until the client has seen the reply and then a second
    // round trip (which any later answer to the call would precede).
    std::vector<DBusMessage *> set_beeper(int first_type, ...)
    {
        // The destination is null because a peer connection has no bus and so no bus names.
        DBusMessage *call = dbus_message_new_method_call(
            nullptr, "/org/freedesktop/Hal/devices/ups", UPS_DBUS_INTERFACE, "SetBeeper");
        va_list va;
        va_start(va, first_type);
        // Expects pairs of a type and the address of a value, closed by DBUS_TYPE_INVALID.
        dbus_message_append_args_valist(call, first_type, va);
        va_end(va);
        DBusMessage *ping = dbus_message_new_method_call(nullptr, "/", "org.example.Other", "Ping");
        dbus_uint32_t serial = 0, ping_serial = 0;
        dbus_connection_send(client, call, &serial);
        dbus_connection_send(client, ping, &ping_serial);
        dbus_message_unref(call);
        dbus_message_unref(ping);
        std::vector<DBusMessage *> answers;
        // Each round sleeps a millisecond, so a missing answer ends the wait after roughly five
        // seconds instead of hanging.
        for (int i = 0; i < 5000; i++) {
            // Both ends live on this one thread, so neither step may block: waiting on one side
            // would starve the other.
            g_main_context_iteration(nullptr, FALSE);
            dbus_connection_read_write(client, 0);
            while (DBusMessage *m = dbus_connection_pop_message(client)) {
                if (dbus_message_get_reply_serial(m) == ping_serial) {
                    dbus_message_unref(m);
                    return answers;
                }
                if (dbus_message_get_reply_serial(m) == serial) {
                    // The reference moves to the caller, who gives it back through release.
                    answers.push_back(m);
                } else {
                    dbus_message_unref(m);
                }
            }
            g_usleep(1000);
        }
        ADD_FAILURE() << "no answer to the second call";
        return answers;
    }

    static void release(std::vector<DBusMessage *> &messages)
    {
        for (DBusMessage *m : messages) {
            dbus_message_unref(m);
        }
    }

    DBusServer *server = nullptr;
    DBusConnection *client = nullptr;
    DBusConnection *addon_side = nullptr;
};

TEST_F(DbusMethodsTest, HandledCommandGetsOneReplyWithoutArguments)
{
    command_result = 0;
    dbus_bool_t on = TRUE;
    testing::internal::CaptureStdout();
    std::vector<DBusMessage *> answers = set_beeper(DBUS_TYPE_BOOLEAN, &on, DBUS_TYPE_INVALID);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(last_command, "beeper.enable");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(dbus_message_get_type(answers[0]), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    EXPECT_STREQ(dbus_message_get_signature(answers[0]), "");
    EXPECT_NE(out.find("executing SetBeeper\nReceived argument: true\n"), std::string::npos) << out;
    release(answers);
}

TEST_F(DbusMethodsTest, FailedCommandGetsOneReplyOfMinusOne)
{
    // Two different nonzero results give the same answer: the caller sees -1 for 1 and for 3, not
    // the handler's own number.
    for (int result : {1, 3}) {
        command_result = result;
        dbus_bool_t off = FALSE;
        testing::internal::CaptureStdout();
        std::vector<DBusMessage *> answers = set_beeper(DBUS_TYPE_BOOLEAN, &off, DBUS_TYPE_INVALID);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(last_command, "beeper.disable");
        ASSERT_EQ(answers.size(), 1u) << result;
        // Starts at 0 so that a failed parse cannot pass for the expected -1.
        dbus_int32_t code = 0;
        EXPECT_TRUE(
            dbus_message_get_args(answers[0], nullptr, DBUS_TYPE_INT32, &code, DBUS_TYPE_INVALID));
        EXPECT_EQ(code, -1);
        release(answers);
    }
}

TEST_F(DbusMethodsTest, NonBooleanArgumentRunsNothing)
{
    const char *text = "loud";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<DBusMessage *> answers = set_beeper(DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(last_command, "");
    EXPECT_NE(err.find("Error receiving boolean argument\n"), std::string::npos) << err;
    // Only libdbus's answer for a call that nobody handled.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_STREQ(dbus_message_get_error_name(answers[0]), DBUS_ERROR_UNKNOWN_METHOD);
    release(answers);
}

} // namespace
