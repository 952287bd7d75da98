// Loads test.so through libltdl with the pil-host stand-in and checks every
// call the plug-in makes into the host-services table.
#include "pil_host.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using test_support::lines_of;

// Runs a program with standard error merged into out.
test_support::result run(const std::vector<std::string> &argv)
{
    test_support::options o;
    // With both streams in out, the failure messages below also show what the tool wrote to
    // standard error.
    o.err = test_support::stream::to_stdout();
    return test_support::run(argv, o);
}

// Matches by prefix, so _ITM_ covers names such as _ITM_deregisterTMCloneTable.
bool is_runtime_symbol(const std::string &name)
{
    // Start-up and sanitizer hooks every shared object may refer to.
    static const char *const prefixes[] = {
        "__cxa_finalize", "__gmon_start__", "_ITM_", "__asan", "__ubsan", "__lsan", "__sanitizer"};
    for (const char *p : prefixes) {
        if (name.starts_with(p)) {
            return true;
        }
    }
    return false;
}

TEST(TestPluginObject, SonameAndOnlyExportIsThePrefixedEntryPoint)
{
    test_support::result dynamic = run({READELF, "-d", PLUGIN_FILE});
    ASSERT_EQ(dynamic.status, 0) << dynamic.out;
    EXPECT_NE(dynamic.out.find("Library soname: [test.so]"), std::string::npos) << dynamic.out;

    // Lines for defined symbols have three fields: address, type and name. The address varies
    // between builds and is dropped; comparing the whole list makes an additional export fail the
    // test as surely as a missing entry point.
    test_support::result defined = run({NM, "-D", "--defined-only", PLUGIN_FILE});
    ASSERT_EQ(defined.status, 0) << defined.out;
    std::vector<std::string> symbols;
    for (const std::string &line : lines_of(defined.out)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        symbols.push_back(type + " " + name);
    }
    EXPECT_EQ(symbols, std::vector<std::string>{"T test_LTX_test_pil_plugin_init"});
}

TEST(TestPluginObject, CallsNothingButTheHost)
{
    test_support::result undefined = run({NM, "-D", "--undefined-only", PLUGIN_FILE});
    ASSERT_EQ(undefined.status, 0) << undefined.out;
    for (const std::string &line : lines_of(undefined.out)) {
        // Undefined symbols have no address, so the type is the first field here. Type w is a weak
        // reference, which may stay unresolved at load time and is therefore accepted.
        std::istringstream fields(line);
        std::string type, name;
        fields >> type >> name;
        EXPECT_TRUE(type == "w" || is_runtime_symbol(name)) << "test.so needs " << line;
    }
}

class TestPlugin : public ::testing::Test
{
  protected:
    // A fatal failure in SetUp keeps the test body from running without a loaded module.
    void SetUp() override { ASSERT_TRUE(load()); }

    void TearDown() override
    {
        // Unloading comes first so that calls made while the module goes away are checked too. A
        // record named unused means that the plug-in called a slot it should leave alone.
        pil_host::unload(host_);
        for (const pil_host::call &c : host_.calls) {
            EXPECT_NE(c.name, "unused") << pil_host::describe(c);
        }
    }

    // Separate from SetUp so that a test can load the module a second time. The expectation inside
    // reports the loader's message, and the result lets the caller stop.
    bool load()
    {
        std::string error;
        bool ok = pil_host::load(host_, PLUGIN_DIR, "test", &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // from is the number of calls before the step under test, so exactly one more must have been
    // added. EXPECT is used because the ASSERT macros need a function that returns void.
    const pil_host::call &only_call_since(size_t from)
    {
        EXPECT_EQ(host_.calls.size(), from + 1);
        return host_.calls.back();
    }

    pil_host::host host_;
};

TEST_F(TestPlugin, InitLogsAndRegistersInOrder)
{
    // A value with a hexadecimal letter shows that the pointer arrives intact and is printed in
    // base 16, as 1f and not 31.
    void *user_ptr = reinterpret_cast<void *>(std::uintptr_t{0x1f});
    ASSERT_EQ(pil_host::init(host_, user_ptr), 0);

    const std::vector<std::string> expected_order = {"log_message", "log_message",   "add_plugin",
                                                     "log_message", "add_interface", "log_message"};
    std::vector<std::string> order;
    std::vector<std::string> texts;
    for (const pil_host::call &c : host_.calls) {
        order.push_back(c.name);
        if (c.name == "log_message") {
            EXPECT_EQ(c.slot, pil_host::slot_log_message);
            EXPECT_EQ(c.level, 4) << c.text;
            // Keeping the format beside the finished text proves that the plug-in passes its
            // arguments separately and does not format the message itself.
            texts.push_back(c.format + " | " + c.text);
        }
    }
    // Fatal on purpose: the fixed indexes 2 and 4 below are valid only when the order matches.
    ASSERT_EQ(order, expected_order);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Plugin %s: user_ptr = %lx | Plugin test: user_ptr = 1f",
                         "Registering ourselves as a plugin | Registering ourselves as a plugin",
                         "Registering our interfaces | Registering our interfaces",
                         "test init function: returning %d | test init function: returning 0",
                     }));

    const pil_host::call &plugin = host_.calls[2];
    EXPECT_EQ(plugin.slot, pil_host::slot_add_plugin);
    // The plug-in must hand back the very handle that init gave it, hence the comparison of
    // addresses.
    EXPECT_EQ(plugin.plugin, &host_.plugin_token);
    EXPECT_NE(plugin.ops, nullptr);

    const pil_host::call &iface = host_.calls[4];
    EXPECT_EQ(iface.slot, pil_host::slot_add_interface);
    EXPECT_EQ(iface.plugin, &host_.plugin_token);
    EXPECT_EQ(iface.type, "test");
    EXPECT_EQ(iface.interface_name, "test");
    ASSERT_NE(iface.functions, nullptr);
    // The table must exist while both its entries are null.
    void *const *functions = static_cast<void *const *>(iface.functions);
    EXPECT_EQ(functions[0], nullptr);
    EXPECT_EQ(functions[1], nullptr);
    EXPECT_NE(iface.close, nullptr);
    // These two must be fatal, since the slots are dereferenced at the end of the test.
    ASSERT_NE(iface.handle_slot, nullptr);
    ASSERT_NE(iface.services_slot, nullptr);
    EXPECT_NE(iface.handle_slot, iface.services_slot);
    EXPECT_EQ(iface.user_data, nullptr);
    // The slots are the plug-in's own and kept: they still hold what the host wrote.
    EXPECT_EQ(*iface.handle_slot, &host_.interface_token);
    EXPECT_EQ(*iface.services_slot, &host_.interface_services_token);
}

class TestPluginResult : public TestPlugin, public ::testing::WithParamInterface<int>
{
};

TEST_P(TestPluginResult, EntryPointReturnsWhatAddInterfaceReturned)
{
    host_.add_interface_result = GetParam();
    EXPECT_EQ(pil_host::init(host_, nullptr), GetParam());
    ASSERT_FALSE(host_.calls.empty());
    // A null user_ptr is printed as plain 0, since it goes through %lx and not %p.
    EXPECT_EQ(host_.calls.front().text, "Plugin test: user_ptr = 0");
    EXPECT_EQ(host_.calls.back().text,
              "test init function: returning " + std::to_string(GetParam()));
}

// Zero, both signs and the smallest 32-bit value show that the result is neither normalized nor
// cut on its way back or in the log text.
INSTANTIATE_TEST_SUITE_P(Results, TestPluginResult, ::testing::Values(0, -1, 1, 42, INT32_MIN));

TEST_F(TestPlugin, OpsTableAndDebugLevelStartsAtZeroOnEveryLoad)
{
    ASSERT_EQ(pil_host::init(host_, nullptr), 0);
    // This table lives in the loaded module, so the pointer must not be used after the unload
    // below; the last checks read host_.ops again.
    const pil_host::plugin_ops *ops = host_.ops;
    ASSERT_NE(ops, nullptr);
    EXPECT_STREQ(ops->version_text(), "1.0");
    EXPECT_STREQ(ops->licence_name(), "lgpl");
    std::string address = ops->licence_address();
    EXPECT_TRUE(address.starts_with("https://") || address.starts_with("http://")) << address;
    EXPECT_NE(address.find("lgpl"), std::string::npos) << address;
    EXPECT_EQ(ops->debug_level_get(), 0);
    // Any value other than the initial 0 would do; the reload below shows that it does not
    // survive.
    ops->debug_level_set(7);
    EXPECT_EQ(ops->debug_level_get(), 7);

    size_t calls = host_.calls.size();
    pil_host::release(host_);
    EXPECT_EQ(host_.calls.size(), calls) << "release must not call the host";

    // A module that stayed in memory would keep its globals and still report 7. Reading 0 after
    // the second init shows that the unload was real.
    pil_host::unload(host_);
    ASSERT_TRUE(load());
    ASSERT_EQ(pil_host::init(host_, nullptr), 0);
    ASSERT_NE(host_.ops, nullptr);
    EXPECT_EQ(host_.ops->debug_level_get(), 0);
}

TEST_F(TestPlugin, InterfaceCloseLogsAndReturnsZero)
{
    ASSERT_EQ(pil_host::init(host_, nullptr), 0);
    // Init has logged and registered already, so the count is taken here to single out the call
    // made by closing.
    size_t from = host_.calls.size();
    EXPECT_EQ(pil_host::close_interface(host_), 0);
    const pil_host::call &c = only_call_since(from);
    EXPECT_EQ(c.name, "log_message");
    EXPECT_EQ(c.level, 4);
    EXPECT_EQ(c.text, "In Ifclose (test plugin)");
}

// Runs the host as a program and looks for fragments of its output, so wording around them may
// change freely.
TEST(PilHostCommand, ShowsTheWholeLifecycle)
{
    test_support::result out = run({PIL_HOST, PLUGIN_DIR});
    EXPECT_EQ(out.status, 0) << out.out;
    for (const char *expected :
         {"-> Plugin test: user_ptr = 1f", "slot 1 add_plugin(", "slot 3 add_interface(",
          "type \"test\", name \"test\"", "entry point returned 0", "version \"1.0\"", "set 7 -> 7",
          "-> In Ifclose (test plugin)", "interface close returned 0"}) {
        EXPECT_NE(out.out.find(expected), std::string::npos) << expected << "\n" << out.out;
    }

    // The interface result is reported in the output but does not become the program's exit
    // status, which stays 0 even for -3.
    test_support::result failing = run({PIL_HOST, "--interface-result", "-3", PLUGIN_DIR});
    EXPECT_EQ(failing.status, 0) << failing.out;
    EXPECT_NE(failing.out.find("entry point returned -3"), std::string::npos) << failing.out;
}

TEST(PilHostCommand, ReportsAMissingModule)
{
    // The directory exists but holds no module, so the failure comes from the missing test module
    // and not from a bad path.
    test_support::scratch_dir empty("pil-host-test");
    test_support::result out = run({PIL_HOST, empty.path()});
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.out.find("cannot load module test from"), std::string::npos) << out.out;
}

} // namespace
