// The manifest line parser, "precomplete", "rmrfdir" expansion and the
// progress that the queue reports.
#include "actions_fixture.h"

#include "status.h"

namespace actions_test
{
namespace
{

using testing::HasSubstr;

// "Kind path" for every queued action, in queue order.
std::vector<std::string> Describe(const ActionQueue &queue)
{
    std::vector<std::string> out;
    // A dynamic_cast to a base class also accepts its derived classes, so the "-if" types are
    // tried before the plain ones. An action of any other type is left out here, and the
    // comparison of queue.count in Check then reveals it.
    for (Action *a = queue.first; a; a = a->next) {
        if (auto *p = dynamic_cast<PatchIfFile *>(a)) {
            out.push_back(std::string("patch-if ") + p->conditionFile + " " + p->patchItem + " " +
                          p->path);
        } else if (auto *p = dynamic_cast<PatchFile *>(a)) {
            out.push_back(std::string("patch ") + p->patchItem + " " + p->path);
        } else if (auto *f = dynamic_cast<AddIfFile *>(a)) {
            out.push_back(std::string("add-if ") + f->conditionFile + " " + f->path);
        } else if (auto *f = dynamic_cast<AddFile *>(a)) {
            out.push_back(std::string("add ") + f->path);
        } else if (auto *r = dynamic_cast<RemoveFile *>(a)) {
            out.push_back(std::string("remove ") + r->path);
        } else if (auto *d = dynamic_cast<RemoveDir *>(a)) {
            out.push_back(std::string("rmdir ") + d->path);
        }
    }
    return out;
}

// One row for Check. The actions are expected even when the status is an error: they are those
// queued before the bad line. With an empty log text, Check does not look at the log at all.
struct ParseCase {
    const char *name;
    std::string manifest;
    int status;
    std::vector<std::string> actions;
    std::string log; // a line the log must hold ("" for none expected)
};

// Runs the parser on manifest text and inspects the queue without executing it. Check can be
// called many times in one test, since each call starts with a fresh log and a new queue.
class ManifestParse : public UpdateRun
{
  protected:
    void Check(const ParseCase &c)
    {
        SCOPED_TRACE(c.name);
        // Open keeps the current file when the log is already open, so it must be closed first.
        // Opening without append then empties the file, and a message from an earlier row cannot
        // satisfy this one.
        ApplyLog::Instance().Close();
        ApplyLog::Instance().Open(update_.c_str(), "update.log", nullptr, false);
        // The row is const, so the parser gets a writable copy and may change the text in place.
        std::string text = c.manifest;
        ActionQueue queue(&run_);
        EXPECT_EQ(ParseManifest(text.data(), &queue), c.status);
        EXPECT_EQ(Describe(queue), c.actions);
        // Catches queued actions that Describe has no words for.
        EXPECT_EQ(queue.count, int32_t(c.actions.size()));
        if (!c.log.empty()) {
            EXPECT_THAT(Log(), HasSubstr(c.log));
        }
    }
};

TEST_F(ManifestParse, LinesKeywordsAndFields)
{
    // A bad line stops the parse but keeps what came before: "add" followed by "copy" leaves the
    // first action queued and returns PARSE_ERROR. Directory fields must end in a slash, yet the
    // stored path has none, so "h/" is described as "h". "type" is accepted only as the first line
    // that is not a comment; later it counts as an unknown token. A "#" starts a comment only in
    // the first column. "add-cc" lines are skipped before their fields are looked at, so one
    // without a field passes too.
    const ParseCase cases[] = {
        {"every action keyword",
         "add \"a\"\nadd-if \"c\" \"b\"\npatch \"p.patch\" \"d/e\"\n"
         "patch-if \"c\" \"q.patch\" \"f\"\nremove \"g\"\nrmdir \"h/\"\n",
         OK,
         {"add a", "add-if c b", "patch p.patch d/e", "patch-if c q.patch f", "remove g",
          "rmdir h"},
         ""},
        {"comments and runs of line ends",
         "# header\r\n\r\n\n#add \"no\"\nadd \"a\"\r\r\n",
         OK,
         {"add a"},
         ""},
        {"tab after keyword and blanks before it", "\t add\t\"a\"\n", OK, {"add a"}, ""},
        {"text after the last field is ignored", "add \"a\" trailing words\n", OK, {"add a"}, ""},
        {"missing closing quote", "add \"a\n", OK, {"add a"}, ""},
        {"'#' after blanks is a keyword",
         "add \"a\"\n  # not a comment\n",
         PARSE_ERROR,
         {"add a"},
         "DoUpdate: unknown token: #\n"},
        {"blank line",
         "add \"a\"\n \t \n",
         PARSE_ERROR,
         {"add a"},
         "DoUpdate: token not found in manifest\n"},
        {"unknown keyword",
         "add \"a\"\ncopy \"b\"\n",
         PARSE_ERROR,
         {"add a"},
         "DoUpdate: unknown token: copy\n"},
        {"keywords are case-sensitive", "ADD \"a\"\n", PARSE_ERROR, {}, "unknown token: ADD\n"},
        {"remove-cc in the manifest",
         "remove-cc \"a\"\n",
         PARSE_ERROR,
         {},
         "DoUpdate: unknown token: remove-cc\n"},
        {"add-cc is ignored", "add-cc \"a\"\nadd-cc\nadd \"b\"\n", OK, {"add b"}, ""},
        {"type first",
         "# comment\ntype \"partial\"\nadd \"a\"\n",
         OK,
         {"add a"},
         "UPDATE TYPE partial\n"},
        {"type later",
         "add \"a\"\ntype \"partial\"\n",
         PARSE_ERROR,
         {"add a"},
         "DoUpdate: unknown token: type\n"},
        {"type twice",
         "type \"partial\"\ntype \"partial\"\n",
         PARSE_ERROR,
         {},
         "DoUpdate: unknown token: type\n"},
        {"type without kind", "type\nadd \"a\"\n", PARSE_ERROR, {}, ""},
        {"type with unquoted kind", "type complete\n", PARSE_ERROR, {}, ""},
        {"type with empty kind", "type \"\"\n", PARSE_ERROR, {}, ""},
        {"missing field", "add\n", PARSE_ERROR, {}, "get_valid_path: unable to determine path: \n"},
        {"empty field", "add \"\"\n", PARSE_ERROR, {}, "unable to determine path"},
        {"absolute path",
         "add \"/etc/passwd\"\n",
         PARSE_ERROR,
         {},
         "get_valid_path: path must be relative: /etc/passwd\n"},
        {"parent path",
         "remove \"a/../../b\"\n",
         PARSE_ERROR,
         {},
         "get_valid_path: paths must not contain '..': a/../../b\n"},
        {"rmdir without slash",
         "rmdir \"d\"\n",
         PARSE_ERROR,
         {},
         "directory paths must have a trailing forward slash: d\n"},
        {"patch without path", "patch \"p.patch\"\n", PARSE_ERROR, {}, ""},
        {"add-if without path", "add-if \"c\"\n", PARSE_ERROR, {}, ""},
        {"patch-if without patch", "patch-if \"c\" \"x\"\n", PARSE_ERROR, {}, ""},
        {"patch-if with a bad path",
         "patch-if \"c\" \"p\" \"/x\"\n",
         PARSE_ERROR,
         {},
         "path must be relative: /x\n"},
        {"rmrfdir without slash", "rmrfdir \"d\"\n", PARSE_ERROR, {}, ""},
        {"rmrfdir without field", "rmrfdir\n", PARSE_ERROR, {}, ""},
        {"rmrfdir of a missing directory", "rmrfdir \"nowhere/\"\nadd \"a\"\n", OK, {"add a"}, ""},
        {"empty manifest", "", OK, {}, ""},
    };
    for (const auto &c : cases) {
        Check(c);
    }
}

TEST_F(ManifestParse, CompleteUpdatesStartWithPrecompleteRemovals)
{
    // "remove-cc" is skipped without an action here, although the same keyword in the manifest
    // itself is an error.
    Write("precomplete", "# old files\nremove \"old\"\nremove-cc \"cc\"\nrmdir \"od/\"\n");
    Check({"complete with precomplete",
           "type \"complete\"\nadd \"new\"\n",
           OK,
           {"remove old", "rmdir od", "add new"},
           "UPDATE TYPE complete\n"});
    // The precomplete file still exists at this point, so it is the kind in the "type" line that
    // keeps its removals out of the queue.
    Check({"other kinds skip precomplete", "type \"partial\"\nadd \"new\"\n", OK, {"add new"}, ""});

    struct {
        const char *precomplete;
        std::vector<std::string> actions;
        const char *log;
    } bad[] = {
        {"remove \"a\"\nadd \"b\"\n", {"remove a"}, "AddPreCompleteActions: unknown token: add\n"},
        {"remove \"a\"\n  \n",
         {"remove a"},
         "AddPreCompleteActions: token not found in manifest\n"},
        {"remove \"/abs\"\n", {}, "get_valid_path: path must be relative: /abs\n"},
    };
    // An error in precomplete fails the whole parse before the manifest's own "add" is queued.
    // Removals from its earlier lines stay in the queue, as the first two rows show.
    for (auto &b : bad) {
        Write("precomplete", b.precomplete);
        Check({b.log, "type \"complete\"\nadd \"new\"\n", PARSE_ERROR, b.actions, b.log});
    }

    fs::remove("precomplete");
    // A missing precomplete file is only logged: the parse goes on and succeeds, unlike with a
    // file that has bad content.
    Check({"complete without precomplete",
           "type \"complete\"\nadd \"new\"\n",
           OK,
           {"add new"},
           "AddPreCompleteActions: error getting contents of precomplete manifest\n"});
}

TEST_F(ManifestParse, RmrfdirRemovesContentsBeforeEachDirectoryAndTheRootLast)
{
    Write("tree/f", "1");
    Write("tree/sub/g", "2");
    fs::create_directories("tree/empty");
    fs::create_symlink("f", "tree/link");

    // Check compares exact lists, but the order of entries within a directory is up to the file
    // system. This test therefore parses by itself and compares positions.
    std::string text = "rmrfdir \"tree/\"\n";
    ActionQueue queue(&run_);
    ASSERT_EQ(ParseManifest(text.data(), &queue), OK);
    auto actions = Describe(queue);
    // Four entries directly in the root, one file in "sub", and the root itself.
    ASSERT_EQ(actions.size(), 6u);
    EXPECT_EQ(actions.back(), "rmdir tree");
    // An action that is absent gets position 6, the size of the list. The test for less than 5
    // therefore proves both that it is there and that it comes before the root at position 5.
    auto pos = [&](const std::string &a) {
        return std::find(actions.begin(), actions.end(), a) - actions.begin();
    };
    for (const char *a : {"remove tree/f", "remove tree/sub/g", "rmdir tree/sub",
                          "rmdir tree/empty", "remove tree/link"}) {
        EXPECT_LT(pos(a), 5) << a;
    }
    // Removing a directory needs it to be empty, so what it contains must be queued first.
    EXPECT_LT(pos("remove tree/sub/g"), pos("rmdir tree/sub"));
}

// The root is checked like the paths of its tree, before the walk lists
// anything outside the apply-to directory.
TEST_F(ManifestParse, RmrfdirRootsOutsideTheApplyToDirectoryFailBeforeTheWalk)
{
    Write(update_ + "/outside/f", "x");
    const std::string absolute = "rmrfdir \"" + update_ + "/outside/\"\n";
    // The expected text stops before the path because that depends on where the test directory
    // lies.
    Check({"absolute root", absolute, PARSE_ERROR, {}, "path must be relative: "});
    Check({"file system root",
           "rmrfdir \"/\"\n",
           PARSE_ERROR,
           {},
           "get_valid_path: path must be relative: /\n"});
    // The message shows the root without its trailing slash, which is dropped before the check.
    // The root "/" in the row above stays as it is.
    Check({"parent root",
           "rmrfdir \"../update/outside/\"\n",
           PARSE_ERROR,
           {},
           "paths must not contain '..': ../update/outside\n"});
    EXPECT_TRUE(Exists(update_ + "/outside/f"));
}

// A path too long for its buffer is refused, never cut: the root cut to fit
// would be its parent, and the walk would list the parent's whole tree.
TEST_F(ManifestParse, RmrfdirPathsTooLongToHoldFailTheParse)
{
    const std::string c200(200, 'c');
    // Four names of 200 characters with their slashes take 804, so 219 more make 1023. With "/y"
    // the root has 1025 characters, and cut to 1023 it would be exactly this parent. The length is
    // split over several names because file systems limit a single name, commonly to 255 bytes.
    const std::string parent =
        c200 + "/" + c200 + "/" + c200 + "/" + c200 + "/" + std::string(1023 - 4 * 201, 'd');
    ASSERT_EQ(parent.size(), 1023u);
    // A walk of the wrongly cut root would list this file and queue its removal, which the empty
    // action list rules out.
    Write(parent + "/keep", "not in the tree named");
    Write(parent + "/y/f", "in the tree");
    Check({"root longer than its buffer",
           "rmrfdir \"" + parent + "/y/\"\n",
           PARSE_ERROR,
           {},
           "add_dir_entries: path too long: "});

    // Here the root is only 200 characters long and the limit is met during the walk. This
    // directory has 1004 characters and the file in it 1105. The tree written above lies under the
    // same root and also holds paths that are too long, so the parse fails whichever the walk
    // reaches first.
    const std::string deep = c200 + "/" + c200 + "/" + c200 + "/" + c200 + "/" + c200;
    Write(deep + "/" + std::string(100, 'f'), "deep");
    Check({"entry longer than its buffer",
           "rmrfdir \"" + c200 + "/\"\n",
           PARSE_ERROR,
           {},
           "add_dir_entries: path too long: "});
    EXPECT_TRUE(Exists(parent + "/keep"));
}

// Records the progress each time the queue calls it.
class Probe : public Action
{
  public:
    explicit Probe(std::vector<float> *seen, bool weightless = false)
        : seen_(seen), weightless_(weightless)
    {
    }
    int ReadFields(char *) override { return OK; }
    int Prepare(UpdateState *run) override
    {
        // Setting the weight to 0 during Prepare takes the action out of the execute progress, as
        // ProgressWhenEveryActionWasSkipped needs.
        if (weightless_) {
            weight = 0;
        }
        return Record(run);
    }
    int Execute(UpdateState *run) override { return Record(run); }
    int Finish(UpdateState *run, int) override { return Record(run); }

  private:
    int Record(const UpdateState *run)
    {
        // Reads the value before the queue counts this call, so the first entry is 0 and the final
        // 100 never appears in the list.
        seen_->push_back(run->progress.percent.load());
        return OK;
    }
    std::vector<float> *seen_;
    bool weightless_;
};

TEST_F(ManifestParse, ProgressOfFourActions)
{
    // Declared outside the queue's block because the probes keep a pointer to it.
    std::vector<float> seen;
    {
        ActionQueue queue(&run_);
        for (int i = 0; i < 4; ++i) {
            queue.Append(new Probe(&seen));
        }
        // Preparing covers 0 to 20, executing 20 to 95 and finishing 95 to 100. Four equal actions
        // thus add 5, 18.75 and 1.25 each. These steps are exact in binary, so the floats can be
        // compared for equality.
        ASSERT_EQ(queue.PrepareAll(), OK);
        EXPECT_EQ(run_.progress.percent.load(), 20.0f);
        ASSERT_EQ(queue.ExecuteAll(), OK);
        EXPECT_EQ(run_.progress.percent.load(), 95.0f);
        queue.FinishAll(OK);
        EXPECT_EQ(run_.progress.percent.load(), 100.0f);
    }
    // Each action sees what the one before it reported.
    const std::vector<float> expected = {0,     5,      10, 15,     20,    38.75f,
                                         57.5f, 76.25f, 95, 96.25f, 97.5f, 98.75f};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(run_.updateSucceeded);
}

TEST_F(ManifestParse, ProgressWhenEveryActionWasSkipped)
{
    std::vector<float> seen;
    ActionQueue queue(&run_);
    queue.Append(new Probe(&seen, true));
    queue.Append(new Probe(&seen, true));
    ASSERT_EQ(queue.PrepareAll(), OK);
    ASSERT_EQ(queue.ExecuteAll(), OK);
    // Preparing counts actions, not weights, so two of them still add 10 each. Executing has no
    // weight to share out: the first action sees 20, and the report then goes straight to 95,
    // which the second one sees.
    EXPECT_EQ(seen, (std::vector<float>{0, 10, 20, 95}));
    EXPECT_EQ(run_.progress.percent.load(), 95.0f);
}

TEST_F(ManifestParse, EmptyActionList)
{
    // A comment, a type and an ignored keyword parse without error but queue nothing. An update
    // with nothing to do is reported as an error, not as a success.
    OpenArchive({Manifest("# nothing\ntype \"partial\"\nadd-cc \"x\"\n")});
    EXPECT_EQ(ApplyManifest(&run_), EMPTY_ERROR);
    EXPECT_THAT(Log(), HasSubstr("UPDATE TYPE partial\nempty action list\n"));
    EXPECT_FALSE(run_.updateSucceeded);
}

TEST_F(ManifestParse, UnreadableManifestFile)
{
    EXPECT_EQ(GetManifestContents("absent"), nullptr);
    EXPECT_THAT(Log(), HasSubstr("GetManifestContents: error opening manifest file: absent\n"));
    // The length is given because the constructor would otherwise stop at the zero byte: 8
    // characters of the line, the zero and 4 more make 13.
    Write("m", std::string("add \"a\"\n\0tail", 13));
    char *text = GetManifestContents("m");
    ASSERT_NE(text, nullptr);
    // Compares one byte more than the file holds: the contents must come back whole, past the
    // inner zero, with a terminating zero behind them.
    EXPECT_EQ(std::string(text, 14), std::string("add \"a\"\n\0tail\0", 14));
    // The caller owns the returned buffer and releases it with free, not delete.
    std::free(text);
}

} // namespace
} // namespace actions_test
