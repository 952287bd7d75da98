#include "progress_ui.h"

#include <cstdio>
#include <ctime>

#include <gtk/gtk.h>

#include "ini_strings.h"

const char *g_programPath = "";
int g_toolkitReady = 0;
std::atomic<float> g_progressPercent{0.0f};
std::atomic<int32_t> g_quitRequested{0};

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "the worker and the window share these without a lock");

namespace
{

constexpr int kUiPathSize = 4096;
constexpr float kNoWindowAbovePercent = 70.0f;

GtkWidget *g_window;
GtkWidget *g_progressBar;
guint g_timerId;

gboolean OnProgressTick(gpointer)
{
    if (g_quitRequested.load()) {
        gtk_widget_hide(g_window);
        gtk_main_quit();
    }
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(g_progressBar), g_progressPercent.load() / 100);
    return TRUE;
}

gboolean RefuseWindowClose(GtkWidget *, GdkEvent *, gpointer)
{
    return TRUE;
}

void sleep_half_second()
{
    timespec delay{0, 500 * 1000 * 1000};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

} // namespace

int InitProgressToolkit(int *argc, char ***argv)
{
    if (argc && argv && *argv && *argc > 0 && (*argv)[0]) {
        g_programPath = (*argv)[0];
    }
    g_toolkitReady = gtk_init_check(argc, argv);
    return 0;
}

int RunProgressWindow()
{
    if (!g_toolkitReady) {
        return -1;
    }
    sleep_half_second();
    if (g_quitRequested.load() || g_progressPercent.load() > kNoWindowAbovePercent) {
        return 0;
    }

    char path[kUiPathSize];
    std::snprintf(path, sizeof path, "%s.ini", g_programPath);
    WindowStrings strings;
    if (ReadWindowStrings(path, &strings) != 0) {
        return -1;
    }

    g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!g_window) {
        return -1;
    }
    GtkWindow *window = GTK_WINDOW(g_window);
    g_signal_connect(g_window, "delete_event", G_CALLBACK(RefuseWindowClose), nullptr);
    gtk_window_set_title(window, strings.title);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_decorated(window, TRUE);
    gtk_window_set_deletable(window, FALSE);

    std::snprintf(path, sizeof path, "%s.png", g_programPath);
    if (GdkPixbuf *icon = gdk_pixbuf_new_from_file(path, nullptr)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }

    GtkWidget *box = gtk_vbox_new(TRUE, 6);
    GtkWidget *label = gtk_label_new(strings.info);
    gtk_misc_set_alignment(GTK_MISC(label), 0, 0);
    g_progressBar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), g_progressBar, TRUE, TRUE, 0);

    g_timerId = g_timeout_add(100, OnProgressTick, nullptr);

    gtk_container_set_border_width(GTK_CONTAINER(g_window), 10);
    gtk_container_add(GTK_CONTAINER(g_window), box);
    gtk_widget_show_all(g_window);
    gtk_main();
    return 0;
}

void SetProgressPercent(float percent)
{
    g_progressPercent.store(percent);
}

void QuitProgressUI()
{
    g_quitRequested.store(1);
}
