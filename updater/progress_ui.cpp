/*
 * Shows a GTK progress window on the calling thread while another thread reports through the
 * shared ProgressState. InitProgressToolkit has to run first, because RunProgressWindow reads the
 * program path and toolkit flag it stores. After that the two setters only store atomics, and a
 * timer inside the GTK main loop picks the values up, moves the bar and ends the loop.
 */
#include "progress_ui.h"

#include <cstdio>
#include <ctime>

#include <gtk/gtk.h>

#include "ini_strings.h"

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "the worker and the window share these without a lock");

namespace
{

constexpr int kUiPathSize = 4096;
constexpr float kNoWindowAbovePercent = 70.0f;
constexpr guint kTickMilliseconds = 100;

// What the timer needs: GLib hands it back to each tick, so no global has to
// hold it.
struct ProgressWindow {
    ProgressState *progress;
    GtkWidget *window;
    GtkWidget *bar;
};

gboolean OnProgressTick(gpointer data)
{
    auto *shown = static_cast<ProgressWindow *>(data);
    if (shown->progress->quitRequested.load()) {
        gtk_widget_hide(shown->window);
        gtk_main_quit();
    }
    // Percent runs from 0 to 100 but GTK takes a fraction, so 45 becomes 0.45.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(shown->bar),
                                  shown->progress->percent.load() / 100);
    // TRUE keeps the timer installed even on the tick that quits, so the g_source_remove after
    // gtk_main still has a source to remove.
    return TRUE;
}

gboolean RefuseWindowClose(GtkWidget *, GdkEvent *, gpointer)
{
    // TRUE marks the event as handled; otherwise GTK's default would destroy the window while the
    // timer still uses it.
    return TRUE;
}

void sleep_half_second()
{
    timespec delay{0, 500 * 1000 * 1000};
    // A signal ends nanosleep early and leaves the remainder in delay: interrupted after 200 ms,
    // the next pass sleeps the other 300.
    while (nanosleep(&delay, &delay) != 0) {
    }
}

} // namespace

int InitProgressToolkit(ProgressState *progress, int *argc, char ***argv)
{
    if (argc && argv && *argv && *argc > 0 && (*argv)[0]) {
        // Only the pointer is kept, so the argument string must outlive progress.
        progress->programPath = (*argv)[0];
    }
    // Unlike gtk_init, this returns FALSE instead of exiting when no display can be opened.
    progress->toolkitReady = gtk_init_check(argc, argv);
    return 0;
}

int RunProgressWindow(ProgressState *progress)
{
    if (!progress->toolkitReady) {
        return -1;
    }
    sleep_half_second();
    // Exactly 70 still opens the window; a quit stored after this check is caught by the first
    // tick.
    if (progress->quitRequested.load() || progress->percent.load() > kNoWindowAbovePercent) {
        return 0;
    }

    char path[kUiPathSize];
    std::snprintf(path, sizeof path, "%s.ini", progress->programPath);
    WindowStrings strings;
    if (ReadWindowStrings(path, &strings) != 0) {
        return -1;
    }

    ProgressWindow shown{progress, gtk_window_new(GTK_WINDOW_TOPLEVEL), nullptr};
    if (!shown.window) {
        return -1;
    }
    GtkWindow *window = GTK_WINDOW(shown.window);
    g_signal_connect(shown.window, "delete_event", G_CALLBACK(RefuseWindowClose), nullptr);
    gtk_window_set_title(window, strings.title);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_decorated(window, TRUE);
    gtk_window_set_deletable(window, FALSE);

    std::snprintf(path, sizeof path, "%s.png", progress->programPath);
    // The icon is optional: without a loadable file the window opens anyway.
    if (GdkPixbuf *icon = gdk_pixbuf_new_from_file(path, nullptr)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }

    GtkWidget *box = gtk_vbox_new(TRUE, 6);
    GtkWidget *label = gtk_label_new(strings.info);
    gtk_misc_set_alignment(GTK_MISC(label), 0, 0);
    shown.bar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), shown.bar, TRUE, TRUE, 0);

    // Added once shown.bar is set, since each tick uses it.
    guint timer = g_timeout_add(kTickMilliseconds, OnProgressTick, &shown);

    gtk_container_set_border_width(GTK_CONTAINER(shown.window), 10);
    gtk_container_add(GTK_CONTAINER(shown.window), box);
    gtk_widget_show_all(shown.window);
    gtk_main();
    // The timer points at this frame; no loop runs it once gtk_main is over.
    g_source_remove(timer);
    return 0;
}

void SetProgressPercent(ProgressState *progress, float percent)
{
    progress->percent.store(percent);
}

// The window closes at its next tick, not before this returns.
void QuitProgressUI(ProgressState *progress)
{
    progress->quitRequested.store(1);
}
