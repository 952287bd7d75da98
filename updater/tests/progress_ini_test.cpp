// The ini reader behind the progress window's texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ini_strings.h"
#include "status.h"
#include "test_support/scratch_dir.h"

namespace
{

class IniFile : public testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = scratch_.path();
        path_ = (dir_ / "updater.ini").string();
    }

    // Binary mode keeps the line ends as given. The temporary stream closes at the end of the
    // statement, so the text is in the file before the reader opens it, and a later call replaces
    // it.
    void Write(const std::string &text) { std::ofstream(path_, std::ios::binary) << text; }

    test_support::scratch_dir scratch_{"progress-ini"};
    std::filesystem::path dir_;
    std::string path_;
};

// The title and info are checked whatever the status is, because values found before a parse error
// are still handed back.
struct WindowCase {
    const char *name;
    std::string text;
    int status;
    std::string title;
    std::string info;
};

TEST_F(IniFile, WindowStringsFollowTheLineRules)
{
    const std::string long_value(700, 'v');
    // The status depends on the number of matching lines, which must equal the number of keys,
    // here two. "Title=first" and "Title=second" make two and give OK with an empty info; one more
    // match makes three and gives PARSE_ERROR, though the values are filled in. Blanks before a
    // key are skipped but those after it belong to it, so "Title = Updating" does not match Title.
    // A value longer than 599 characters is cut without an error.
    const WindowCase cases[] = {
        {"plain", "[Strings]\nTitle=Updating\nInfo=Please wait\n", OK, "Updating", "Please wait"},
        {"crlf and empty lines", "\r\n[Strings]\r\n\r\nTitle=T\r\n\r\nInfo=I\r\n", OK, "T", "I"},
        {"no final line end", "[Strings]\nTitle=T\nInfo=I", OK, "T", "I"},
        {"blanks around '='", "[Strings]\nTitle = Updating\nInfo=I\n", PARSE_ERROR, "", "I"},
        {"value keeps its blanks", "[Strings]\nTitle= a b \nInfo=\tI\n", OK, " a b ", "\tI"},
        {"value may hold '='", "[Strings]\nTitle=a=b\nInfo=I\n", OK, "a=b", "I"},
        {"empty value counts", "[Strings]\nTitle=\nInfo=I\n", OK, "", "I"},
        {"leading blanks before key and header", "  [Strings]\n\t Title=T\n Info=I\n", OK, "T",
         "I"},
        {"comments in the first column", "[Strings]\n;Title=no\n#Info=no\nTitle=T\nInfo=I\n", OK,
         "T", "I"},
        {"';' after blanks is a key", "[Strings]\n ;Title=x\nTitle=T\n", PARSE_ERROR, "T", ""},
        {"header followed by comment", "[Strings] ; texts\nTitle=T\nInfo=I\n", PARSE_ERROR, "", ""},
        {"blanks after header", "[Strings] \t\nTitle=T\nInfo=I\n", OK, "T", "I"},
        {"header without ']'", "[Strings\nTitle=T\nInfo=I\n", OK, "T", "I"},
        {"empty header ends section", "[Strings]\nTitle=T\n[]\nInfo=I\n", PARSE_ERROR, "T", ""},
        {"section names are case-sensitive", "[strings]\nTitle=T\nInfo=I\n", PARSE_ERROR, "", ""},
        {"keys are case-sensitive", "[Strings]\ntitle=T\nINFO=I\n", PARSE_ERROR, "", ""},
        {"keys before any section", "Title=T\nInfo=I\n[Strings]\n", PARSE_ERROR, "", ""},
        {"other section between", "[Strings]\nTitle=T\n[Other]\nInfo=no\n", PARSE_ERROR, "T", ""},
        {"two Strings sections", "[Strings]\nTitle=T\n[Other]\nInfo=no\n[Strings]\nInfo=I\n", OK,
         "T", "I"},
        {"line without '='", "[Strings]\nTitle\nTitle=T\nInfo=I\n", OK, "T", "I"},
        {"key given twice, later wins and both count", "[Strings]\nTitle=first\nTitle=second\n", OK,
         "second", ""},
        {"three matches for two keys", "[Strings]\nTitle=a\nTitle=b\nInfo=I\n", PARSE_ERROR, "b",
         "I"},
        {"values cut at 599", "[Strings]\nTitle=" + long_value + "\nInfo=I\n", OK,
         std::string(599, 'v'), "I"},
        {"only blanks", "  \n\t\n", PARSE_ERROR, "", ""},
        {"empty file", "", READ_ERROR, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.text);
        // A new object for each case, so a text left from the previous one cannot pass for a value
        // that was read.
        WindowStrings strings;
        EXPECT_EQ(ReadWindowStrings(path_.c_str(), &strings), c.status);
        EXPECT_EQ(strings.title, c.title);
        EXPECT_EQ(strings.info, c.info);
    }
}

TEST_F(IniFile, MissingFileIsReadError)
{
    WindowStrings strings;
    EXPECT_EQ(ReadWindowStrings((dir_ / "absent.ini").c_str(), &strings), READ_ERROR);
    EXPECT_STREQ(strings.title, "");
    // The path exists, so a reader that tested only for existence would miss this failure.
    EXPECT_EQ(ReadWindowStrings(dir_.c_str(), &strings), READ_ERROR) << "a directory";
}

TEST_F(IniFile, OtherSectionsAndKeyLists)
{
    // The keys stand in the order C, A, B, while the results must follow the order of the key
    // list. The A in [Strings] must not be taken for the one in [Extra].
    Write("[Strings]\nA=no\n[Extra]\nC=3\nA=1\nB=2\n");
    char values[3][kIniValueSize] = {};
    // Each key in the list ends with a NUL, and the literal's own terminator adds the empty key
    // that closes the list.
    EXPECT_EQ(ReadIniValues(path_.c_str(), "A\0B\0C\0", 3, values, "Extra"), OK);
    EXPECT_STREQ(values[0], "1");
    EXPECT_STREQ(values[1], "2");
    EXPECT_STREQ(values[2], "3");

    char one[1][kIniValueSize] = {};
    EXPECT_EQ(ReadIniValues(path_.c_str(), "A\0", 1, one, nullptr), OK) << "null means Strings";
    EXPECT_STREQ(one[0], "no");
}

} // namespace
