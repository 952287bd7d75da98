// The progress window on a real X server: one Xvfb per test process, watched
// from a second X connection the way a window manager or a user would see it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "progress_ui.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"
#include "xvfb.h"

// GTK, fontconfig and pango keep process-lifetime caches that LeakSanitizer
// would report; none of them is owned by the updater.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    // LeakSanitizer calls this hook by name and drops leaks whose allocation stack matches one of
    // the patterns; without the sanitizer nothing uses it.
    return "leak:libgtk-x11-2.0\nleak:libgdk-x11-2.0\nleak:libfontconfig\nleak:libpango\n"
           "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgdk_pixbuf\nleak:libcairo\n"
           "leak:libX11\nleak:libpixman\nleak:libharfbuzz\nleak:libgio-2.0\n";
}

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Global because the static suite functions start and stop it, and all tests of the suite share
// the one server.
Xvfb g_xvfb;

// What another client sees: the viewable top-level windows and their titles.
struct Observer {
    // A connection separate from GTK's. It is null when the server cannot be reached, so callers
    // check it before using the methods below.
    Display *dpy = nullptr;

    explicit Observer(const std::string &name) { dpy = XOpenDisplay(name.c_str()); }
    ~Observer()
    {
        if (dpy) {
            XCloseDisplay(dpy);
        }
    }

    // Returns the first direct child of the root window that is viewable and has a matching name,
    // or 0. An empty title matches any named window. Windows nested deeper are not searched, so
    // this relies on no window manager wrapping the updater's window in a frame.
    Window FindViewable(const std::string &title)
    {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) {
            return 0;
        }
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) {
                continue;
            }
            char *name = nullptr;
            if (XFetchName(dpy, children[i], &name) && name) {
                if (title.empty() || title == name) {
                    found = children[i];
                }
                // The loop ends through its condition instead of a return, so that both the name
                // and the list of children are freed after a match.
                XFree(name);
            }
        }
        if (children) {
            XFree(children);
        }
        return found;
    }

    bool Viewable(Window w)
    {
        XWindowAttributes attrs;
        return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
    }

    // Sends the message a window manager sends when the user clicks the close button, which leaves
    // the decision to the program that owns the window.
    void SendCloseRequest(Window w)
    {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent(dpy, w, False, NoEventMask, &ev);
        // Flushes the request and waits until the server has processed it.
        XSync(dpy, False);
    }
};

// Polls every 10 ms until the predicate holds. It is tested before the clock is looked at, so it
// runs at least once however short the limit is.
template <typename Pred> bool WaitFor(Pred pred, std::chrono::milliseconds limit)
{
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Calls GTK, so it belongs on the thread that runs the toolkit, not in a script. Returns null when
// no window has the title.
GtkWidget *FindToplevel(const char *title)
{
    GtkWidget *found = nullptr;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next) {
        const char *t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && std::strcmp(t, title) == 0) {
            found = GTK_WIDGET(l->data);
        }
    }
    // Frees only the list; the widgets still belong to GTK.
    g_list_free(all);
    return found;
}

// The window's box holds the label first and the bar second.
void BoxChildren(GtkWidget *window, GtkWidget **label, GtkWidget **bar)
{
    *label = *bar = nullptr;
    GtkWidget *box = gtk_bin_get_child(GTK_BIN(window));
    if (!box || !GTK_IS_VBOX(box)) {
        return;
    }
    GList *children = gtk_container_get_children(GTK_CONTAINER(box));
    // With any other number of children both results stay null, and callers test for that.
    if (g_list_length(children) == 2) {
        *label = GTK_WIDGET(g_list_nth_data(children, 0));
        *bar = GTK_WIDGET(g_list_nth_data(children, 1));
    }
    g_list_free(children);
}

class ProgressWindow : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Has to come before other Xlib calls, because GTK and the observers use Xlib from
        // different threads.
        XInitThreads();
        ASSERT_TRUE(g_xvfb.Start()) << "Xvfb did not start";
    }
    static void TearDownTestSuite() { g_xvfb.Stop(); }

    void SetUp() override
    {
        dir_ = scratch_.path();
        // Nothing is put at this path itself; the tests place the texts and the icon beside it by
        // adding .ini and .png.
        program_ = (dir_ / "updater").string();
        progress_.quitRequested = 0;
        progress_.percent = 0;
    }
    void WriteIni(const std::string &text)
    {
        std::ofstream(program_ + ".ini", std::ios::binary) << text;
    }

    void InitToolkit(bool withDisplay = true)
    {
        // GTK reads DISPLAY while it initializes, so the variable must be set or removed before
        // the call below.
        if (withDisplay) {
            setenv("DISPLAY", g_xvfb.display().c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        // The argument strings are members rather than locals, so they stay valid after this
        // method returns.
        argv0_ = program_;
        argvStore_[0] = argv0_.data();
        argvStore_[1] = nullptr;
        int argc = 1;
        char **argv = argvStore_;
        InitProgressToolkit(&progress_, &argc, &argv);
    }

    // Runs the window on this thread while `script` runs on another; the
    // script's end always quits the window so that a failed check cannot hang.
    template <typename Script> int RunWithScript(Script script)
    {
        // The script runs outside the GTK thread, so it may use an Observer and the progress
        // functions but no GTK calls. A failed ASSERT returns only from the script, and the quit
        // request after it is still sent.
        std::thread driver([&] {
            script();
            QuitProgressUI(&progress_);
        });
        int rv = RunProgressWindow(&progress_);
        driver.join();
        return rv;
    }

    // Whether any window became viewable during a run that should show none.
    void ExpectNoWindowDuring(int expectedResult)
    {
        // Shared between the watcher and the test thread, hence atomic.
        std::atomic<bool> done{false}, seen{false};
        std::thread watcher([&] {
            Observer obs(g_xvfb.display());
            while (!done) {
                if (obs.dpy && obs.FindViewable("")) {
                    seen = true;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        EXPECT_EQ(RunProgressWindow(&progress_), expectedResult);
        // Watching goes on for a moment after the return, so that a window shown late is noticed
        // too.
        std::this_thread::sleep_for(200ms);
        done = true;
        watcher.join();
        EXPECT_FALSE(seen);
    }

    test_support::scratch_dir scratch_{"progress-window"};
    std::filesystem::path dir_;
    std::string program_;
    std::string argv0_;
    char *argvStore_[2];
    // What the window shares with the worker, as main would hand it down.
    ProgressState progress_;
};

// Written by the GTK timer and read by the script thread; -1 until the bar is first sampled.
std::atomic<double> g_sampledFraction{-1};

// Runs as a timer inside the GTK loop, where reading widgets is allowed, and passes the bar's
// fraction to the script thread.
gboolean SampleBar(gpointer title)
{
    if (GtkWidget *w = FindToplevel(static_cast<const char *>(title))) {
        GtkWidget *label, *bar;
        BoxChildren(w, &label, &bar);
        if (bar && GTK_IS_PROGRESS_BAR(bar)) {
            g_sampledFraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar));
        }
    }
    // TRUE keeps the timer running.
    return TRUE;
}

TEST_F(ProgressWindow, ShowsIniTextsRefusesCloseFollowsPercentAndHidesOnQuit)
{
    WriteIni("; updater texts\n[Strings]\nTitle=Updating\nInfo=Please wait\n");
    ASSERT_EQ(
        test_support::run({"convert-im6.q16", "-size", "32x32", "xc:steelblue", program_ + ".png"})
            .status,
        0);
    InitToolkit();
    ASSERT_TRUE(progress_.toolkitReady);
    // Static because the timer keeps this pointer and is not removed when the test ends.
    static char title[] = "Updating";
    g_timeout_add(20, SampleBar, title);

    // Exactly 70 % still shows the window.
    SetProgressPercent(&progress_, 70);
    // Stays at -1 if the script stops early, which then fails the lower bound below; appearDelay
    // works the same way.
    std::chrono::milliseconds hideDelay{-1};
    auto start = Clock::now();
    std::chrono::milliseconds appearDelay{-1};
    int rv = RunWithScript([&] {
        Observer obs(g_xvfb.display());
        ASSERT_NE(obs.dpy, nullptr);
        Window w = 0;
        ASSERT_TRUE(WaitFor([&] { return (w = obs.FindViewable("Updating")) != 0; }, 10s))
            << "the window never appeared";
        appearDelay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

        EXPECT_TRUE(WaitFor([] { return std::abs(g_sampledFraction - 0.70) < 1e-4; }, 3s));
        // Lower than before on purpose: the bar must follow the percentage down as well as up,
        // here from 0.70 to 0.255.
        SetProgressPercent(&progress_, 25.5f);
        EXPECT_TRUE(WaitFor([] { return std::abs(g_sampledFraction - 0.255) < 1e-4; }, 3s))
            << "bar at " << g_sampledFraction;

        obs.SendCloseRequest(w);
        // Gives the GTK loop time to act on the request; checking at once could pass before it was
        // handled.
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(obs.Viewable(w)) << "the close request was obeyed";

        SetProgressPercent(&progress_, 60);
        EXPECT_TRUE(WaitFor([] { return std::abs(g_sampledFraction - 0.60) < 1e-4; }, 3s));
        std::filesystem::create_directories(ARTIFACT_DIR);
        std::string shot = std::string(ARTIFACT_DIR) + "/progress_window.png";
        test_support::result shot_taken = test_support::run(
            {"import-im6.q16", "-display", g_xvfb.display(), "-window", "root", shot});
        EXPECT_EQ(shot_taken.status, 0) << shot_taken.err;
        EXPECT_TRUE(std::filesystem::file_size(shot) > 0);

        auto quitAt = Clock::now();
        // RunWithScript asks to quit again after the script, so a second request must do no harm.
        // This one comes early so that the delay until the window hides can be measured.
        QuitProgressUI(&progress_);
        EXPECT_TRUE(WaitFor([&] { return !obs.Viewable(w); }, 5s));
        hideDelay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quitAt);
    });
    EXPECT_EQ(rv, 0);
    RecordProperty("appear_delay_ms", std::to_string(appearDelay.count()));
    RecordProperty("hide_delay_ms", std::to_string(hideDelay.count()));
    // The window waits half a second before it shows, so that short updates stay invisible.
    EXPECT_GE(appearDelay.count(), 500);
    // One 100 ms tick; the bound leaves room for a loaded two-core machine
    // running the sanitizer build, the figure itself is recorded above.
    EXPECT_GE(hideDelay.count(), 0);
    EXPECT_LE(hideDelay.count(), 1000);

    // The window is only hidden, not destroyed, so its properties can be read here, on the thread
    // that ran GTK.
    GtkWidget *window = FindToplevel("Updating");
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(window));
    EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(window)), GDK_WINDOW_TYPE_HINT_DIALOG);
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
    EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(window)));
    EXPECT_NE(gtk_window_get_icon(GTK_WINDOW(window)), nullptr);
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(window)), 10u);
    GtkWidget *label, *bar;
    BoxChildren(window, &label, &bar);
    ASSERT_TRUE(label && GTK_IS_LABEL(label));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Please wait");
    ASSERT_TRUE(bar && GTK_IS_PROGRESS_BAR(bar));
    EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 0.60, 1e-6);
}

TEST_F(ProgressWindow, QuitWithinHalfSecondShowsNothing)
{
    WriteIni("[Strings]\nTitle=Updating\nInfo=Please wait\n");
    InitToolkit();
    ASSERT_TRUE(progress_.toolkitReady);
    std::thread quitter([this] {
        // Well inside the half second before the window would appear.
        std::this_thread::sleep_for(200ms);
        QuitProgressUI(&progress_);
    });
    // Quitting before the window appears counts as success, hence 0.
    ExpectNoWindowDuring(0);
    quitter.join();
}

TEST_F(ProgressWindow, AboveSeventyPercentShowsNothing)
{
    WriteIni("[Strings]\nTitle=Updating\nInfo=Please wait\n");
    InitToolkit();
    ASSERT_TRUE(progress_.toolkitReady);
    // Just above the 70 % that still shows the window in the first test. No thread asks to quit
    // here, so RunProgressWindow has to return by itself.
    SetProgressPercent(&progress_, 70.5f);
    ExpectNoWindowDuring(0);
}

TEST_F(ProgressWindow, IniWithoutInfoShowsNothing)
{
    WriteIni("[Strings]\nTitle=Updating\n");
    InitToolkit();
    ASSERT_TRUE(progress_.toolkitReady);
    // A missing text is an error and gives -1, unlike the runs above that skip the window and give
    // 0.
    ExpectNoWindowDuring(-1);
}

TEST_F(ProgressWindow, NoDisplayGivesNoToolkitAndReturnsAtOnce)
{
    // A fresh process, so that no earlier test has opened the display.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process exits with 0 only if the toolkit is not ready, the result is -1 and the
    // call took under 400 ms, less than the half-second wait. std::exit does not destroy the
    // fixture, so the child removes its scratch directory itself.
    EXPECT_EXIT(
        {
            WriteIni("[Strings]\nTitle=Updating\nInfo=Please wait\n");
            InitToolkit(false);
            auto start = Clock::now();
            int rv = RunProgressWindow(&progress_);
            bool quick = Clock::now() - start < 400ms;
            std::filesystem::remove_all(dir_);
            std::exit(!progress_.toolkitReady && rv == -1 && quick ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
