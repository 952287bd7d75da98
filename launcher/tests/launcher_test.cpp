// Runs a copy of the built launcher in a temporary runtime layout against the
// libjli double, which records the JLI_Launch call it receives.
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// The four run-path places, earliest first, relative to the layout root.
const char *const runpath_places[] = {
    "lib/amd64/jli",
    "jre/lib/amd64/jli",
    "lib/amd64",
    "jre/lib/amd64",
};

// The loader replaces $ORIGIN with the directory of the executable, so from bin/ these are the
// places of runpath_places, in the same order. readelf prints the text unexpanded, which is why it
// can be compared literally.
const char *const expected_runpath =
    "$ORIGIN/../lib/amd64/jli:$ORIGIN/../jre/lib/amd64/jli:$ORIGIN/../lib/amd64:"
    "$ORIGIN/../jre/lib/amd64";

// A separate copy of the launcher's table: a change there must be repeated here, byte for byte.
const std::vector<std::string> expected_jargs = {
    "-J-ms8m",
    "-J-Dcom.vexa.CORBA.activation.DbDir=./orb.db",
    "-J-Djava.util.logging.LoggingPermission=contol",
    "-J-Dcom.vexa.CORBA.POA.ORBServerId=1",
    "com.vexa.corba.se.impl.naming.cosnaming.TransientNameServer",
};

// Undoes the double's C-style quoting; "NULL" stays as it is.
std::string unquote(const std::string &value)
{
    // The length check comes first so that front() and back() are not called on an empty value,
    // and so that a lone quote is not taken for both ends.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
        return value;
    }
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        c = value[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'x':
            // Two hex digits make one byte: \xc3 becomes the byte 0xC3. Adding 2 leaves i on the
            // second digit, and the loop's own step moves past it.
            out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        // Covers the escaped quote and the escaped backslash, which stand for themselves.
        default:
            out += c;
        }
    }
    return out;
}

using Record = std::map<std::string, std::string>;

Record parse_record(const std::string &text)
{
    Record record;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first "=" separates name from value, so an argument such as "a=b" survives
        // whole. Lines without one are ignored, and a repeated name keeps its last value.
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            record[line.substr(0, eq)] = unquote(line.substr(eq + 1));
        }
    }
    return record;
}

// The count comes from the caller, not from the record. An entry that was not recorded becomes
// "<missing>", so the result keeps its length and a failed comparison shows which index is absent.
std::vector<std::string> vector_of(const Record &record, const std::string &name, int count)
{
    std::vector<std::string> values;
    for (int i = 0; i < count; ++i) {
        auto it = record.find(name + "[" + std::to_string(i) + "]");
        values.push_back(it == record.end() ? "<missing>" : it->second);
    }
    return values;
}

class LauncherTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fs::create_directories(root_ / "bin");
        launcher_ = root_ / "bin" / "nameserv-launcher";
        // The launcher is copied because $ORIGIN follows the real location of the executable: run
        // from here, it searches this test's layout and not the build tree.
        fs::copy_file(LAUNCHER, launcher_);
        fs::permissions(launcher_, fs::perms::owner_all);
    }

    // Puts the libjli double into one place of the layout. The returned path has its symbolic
    // links resolved, for comparison with the library path that the double records.
    fs::path place_double(const std::string &place)
    {
        fs::path dir = root_ / place;
        fs::create_directories(dir);
        fs::copy_file(JLI_SIM, dir / "libjli.so", fs::copy_options::overwrite_existing);
        return fs::canonical(dir / "libjli.so");
    }

    fs::path args_file() const { return root_ / "args.txt"; }

    // Starts the copied launcher with exactly these arguments after its name,
    // with the double's status and record file in the environment.
    test_support::result run(const std::vector<std::string> &args, int status = 0)
    {
        test_support::options options;
        // The bare names remove inherited variables. An inherited LD_LIBRARY_PATH would be
        // searched before the run path and could hide which place the library came from.
        options.env = {"LD_LIBRARY_PATH", "LD_PRELOAD", "JLI_SIM_*",
                       "JLI_SIM_ARGS_FILE=" + args_file().string(),
                       "JLI_SIM_STATUS=" + std::to_string(status)};
        std::vector<std::string> argv = {launcher_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run(argv, options);
    }

    Record record() const
    {
        // EXPECT is needed here, since the ASSERT macros return without a value and do not compile
        // in a function that returns one.
        EXPECT_TRUE(fs::exists(args_file())) << "JLI_Launch was not called";
        return parse_record(test_support::read_file(args_file()));
    }

    // Must stay ahead of root_, which is initialized from it; members are initialized in the order
    // of their declaration.
    test_support::scratch_dir scratch_{"launcher-test"};
    fs::path root_ = scratch_.path();
    fs::path launcher_;
};

TEST_F(LauncherTest, RunPathIsTheFourOriginPlacesOnly)
{
    test_support::result readelf = test_support::run({READELF, "-d", LAUNCHER});
    ASSERT_EQ(readelf.status, 0) << readelf.out << readelf.err;
    const std::string &dynamic = readelf.out;

    std::vector<std::string> runpaths;
    std::istringstream in(dynamic);
    std::string line;
    bool needs_jli = false;
    while (std::getline(in, line)) {
        // The loader searches an old RPATH before LD_LIBRARY_PATH but a RUNPATH after it, so the
        // two are not interchangeable even with the same directories.
        EXPECT_EQ(line.find("(RPATH)"), std::string::npos) << "old-style RPATH: " << line;
        if (line.find("(NEEDED)") != std::string::npos &&
            line.find("[libjli.so]") != std::string::npos) {
            needs_jli = true;
        }
        if (line.find("(RUNPATH)") == std::string::npos) {
            continue;
        }
        size_t open = line.find('['), close = line.rfind(']');
        ASSERT_NE(open, std::string::npos) << line;
        runpaths.push_back(line.substr(open + 1, close - open - 1));
    }
    EXPECT_TRUE(needs_jli) << dynamic;
    // Stops the test here when the entry is absent, because the next line reads element 0.
    ASSERT_EQ(runpaths.size(), 1u) << dynamic;
    EXPECT_EQ(runpaths[0], expected_runpath);
}

// With no arguments, argc is still 1 for the launcher's own path, and the vector ends with a null
// pointer as C requires. The jargc of 5 counts four runtime options and the main class.
TEST_F(LauncherTest, NoArgumentsPassesOwnNameAndEveryFixedValue)
{
    place_double(runpath_places[0]);
    test_support::result result = run({});
    ASSERT_EQ(result.shell_status(), 0) << result.err;

    Record r = record();
    EXPECT_EQ(r["argc"], "1");
    EXPECT_EQ(r["argv[0]"], launcher_.string());
    EXPECT_EQ(r["argv[argc]"], "NULL");
    EXPECT_EQ(r["jargc"], "5");
    EXPECT_EQ(vector_of(r, "jargv", 5), expected_jargs);
    EXPECT_EQ(r["appclassc"], "2");
    EXPECT_EQ(vector_of(r, "appclassv", 2),
              (std::vector<std::string>{"/lib/tools.jar", "/classes"}));
    EXPECT_EQ(r["fullversion"], "1.7.0_09-b30");
    EXPECT_EQ(r["dotversion"], "1.7");
    EXPECT_EQ(r["pname"], "java");
    EXPECT_EQ(r["lname"], "java");
    EXPECT_EQ(r["javaargs"], "1");
    EXPECT_EQ(r["cpwildcard"], "0");
    EXPECT_EQ(r["javaw"], "0");
    EXPECT_EQ(r["ergo_class"], "0");
}

class LauncherArgumentsTest : public LauncherTest,
                              public ::testing::WithParamInterface<std::vector<std::string>>
{
};

// User arguments must reach JLI_Launch through argv alone: even one that starts with "-J" leaves
// the fixed jargv table at its five entries.
TEST_P(LauncherArgumentsTest, PassThroughUntouchedAndTablesStayFixed)
{
    const std::vector<std::string> &args = GetParam();
    place_double(runpath_places[0]);
    test_support::result result = run(args);
    ASSERT_EQ(result.shell_status(), 0) << result.err;

    Record r = record();
    int argc = static_cast<int>(args.size()) + 1;
    EXPECT_EQ(r["argc"], std::to_string(argc));
    std::vector<std::string> expected = {launcher_.string()};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(vector_of(r, "argv", argc), expected);
    EXPECT_EQ(r["argv[argc]"], "NULL");
    EXPECT_EQ(r["jargc"], "5");
    EXPECT_EQ(vector_of(r, "jargv", 5), expected_jargs);
    EXPECT_EQ(r["appclassc"], "2");
}

// The rows hold what a shell or a careless copy would change: empty and blank strings, option-like
// words, an unexpanded "$HOME" and "*", and bytes outside ASCII. The quote, backslash, tab and
// line feed also exercise unquote().
INSTANTIATE_TEST_SUITE_P(
    Kinds, LauncherArgumentsTest,
    ::testing::Values(std::vector<std::string>{"-ORBInitialPort", "1050"},
                      std::vector<std::string>{"with space", "", "  ", "-J-Xmx64m"},
                      std::vector<std::string>{"--help", "-version", "-", "--", "-J"},
                      std::vector<std::string>{"tab\there", "new\nline", "quote\"and\\back",
                                               "$HOME", "*", "ünïcødé", "a=b"},
                      std::vector<std::string>{"", "", ""}));

class LauncherStatusTest : public LauncherTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(LauncherStatusTest, ExitStatusIsTheLaunchResult)
{
    place_double(runpath_places[0]);
    test_support::result result = run({"-ORBInitialPort", "1050"}, GetParam());
    EXPECT_EQ(result.shell_status(), GetParam()) << result.err;
    EXPECT_EQ(record()["argc"], "3");
}

// 255 is the largest status a process can hand to its parent through the usual wait calls, which
// keep eight bits.
INSTANTIATE_TEST_SUITE_P(Results, LauncherStatusTest, ::testing::Values(0, 1, 3, 255));

class LauncherPlaceTest : public LauncherTest, public ::testing::WithParamInterface<int>
{
};

// Only one place is filled, so a start proves that this place is searched. The unusual status 7
// comes from the double, and the recorded path shows which copy was loaded.
TEST_P(LauncherPlaceTest, FindsLibjliInEachRunPathPlace)
{
    fs::path library = place_double(runpath_places[GetParam()]);
    test_support::result result = run({}, 7);
    EXPECT_EQ(result.shell_status(), 7) << result.err;
    EXPECT_EQ(record()["library"], library.string());
}

// The upper bound is excluded, giving the indexes 0 to 3 of runpath_places.
INSTANTIATE_TEST_SUITE_P(Places, LauncherPlaceTest, ::testing::Range(0, 4));

class LauncherOrderTest : public LauncherTest,
                          public ::testing::WithParamInterface<std::pair<int, int>>
{
};

TEST_P(LauncherOrderTest, EarlierPlaceWins)
{
    auto [earlier, later] = GetParam();
    // The later place is filled first, so the earlier one cannot win merely by having been created
    // first.
    place_double(runpath_places[later]);
    fs::path library = place_double(runpath_places[earlier]);
    test_support::result result = run({});
    ASSERT_EQ(result.shell_status(), 0) << result.err;
    EXPECT_EQ(record()["library"], library.string());
}

// All six ways to choose two of the four places, with the smaller index first.
INSTANTIATE_TEST_SUITE_P(Pairs, LauncherOrderTest,
                         ::testing::Values(std::pair{0, 1}, std::pair{0, 2}, std::pair{0, 3},
                                           std::pair{1, 2}, std::pair{1, 3}, std::pair{2, 3}));

TEST_F(LauncherTest, LoaderRefusesToStartWithoutLibjli)
{
    // A libjli outside the four places must not be picked up either.
    place_double("lib");
    // The directory of the executable itself is not searched by the Linux loader unless the run
    // path names it.
    place_double("bin");
    test_support::result result = run({"-ORBInitialPort", "1050"});
    // The loader ends the process with 127 before main() runs, names the library it lacks, and so
    // no call is recorded.
    EXPECT_EQ(result.shell_status(), 127);
    EXPECT_NE(result.err.find("libjli.so"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(args_file()));
}

} // namespace
