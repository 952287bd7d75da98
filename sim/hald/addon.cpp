// The addon's process: which program a device names, starting it, its end,
// and ending it when hald-sim is told to stop.
#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>

#include "hald_sim.h"

namespace hald_sim
{

namespace
{

// The addon outlived its grace time after SIGTERM.
gboolean kill_addon(gpointer)
{
    if (sim.addon != 0) {
        kill(sim.addon, SIGKILL);
    }
    return G_SOURCE_REMOVE;
}

// Journals how the addon ended; the main loop ends too when hald-sim is
// stopping or goes with the addon (--exit-with-addon).
void on_addon_exit(GPid pid, gint status, gpointer)
{
    std::string how = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    record("exit " + sim.addon_udi + " " + how);
    fprintf(stderr, "hald-sim: addon for %s ended with %s\n", sim.addon_udi.c_str(), how.c_str());
    g_spawn_close_pid(pid);
    sim.addon = 0;
    if (sim.exit_with_addon && !sim.stopping) {
        sim.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (sim.stopping || sim.exit_with_addon) {
        g_main_loop_quit(sim.loop);
    }
}

} // namespace

// The program for a device's "info.addons" (its first word), from dir.
std::string addon_program(const std::string &dir, const device &dev)
{
    auto it = dev.properties.find("info.addons");
    if (it == dev.properties.end() || it->second.type != 's') {
        return "";
    }
    size_t start = it->second.s.find_first_not_of(' ');
    if (start == std::string::npos) {
        return "";
    }
    std::string name = it->second.s.substr(start, it->second.s.find(' ', start) - start);
    if (name.find('/') != std::string::npos) {
        return "";
    }
    return dir + "/" + name;
}

// Starts the addon with UDI and HALD_DIRECT_ADDR in its environment, as the
// daemon does.
bool start_addon(const std::string &udi, char **argv, const char *address)
{
    gchar **env = g_get_environ();
    env = g_environ_setenv(env, "UDI", udi.c_str(), TRUE);
    env = g_environ_setenv(env, "HALD_DIRECT_ADDR", address, TRUE);
    GError *error = nullptr;
    GPid pid;
    bool ok =
        g_spawn_async(nullptr, argv, env,
                      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                                               G_SPAWN_CHILD_INHERITS_STDIN),
                      nullptr, nullptr, &pid, &error);
    g_strfreev(env);
    if (!ok) {
        fprintf(stderr, "hald-sim: cannot start %s: %s\n", argv[0], error->message);
        g_error_free(error);
        return false;
    }
    sim.addon = pid;
    sim.addon_udi = udi;
    g_child_watch_add(pid, on_addon_exit, nullptr);
    return true;
}

// SIGTERM or SIGINT: the addon gets SIGTERM, then SIGKILL after the grace
// time; the main loop ends once it is gone.
gboolean on_terminate(gpointer)
{
    if (sim.stopping) {
        return G_SOURCE_CONTINUE;
    }
    sim.stopping = true;
    if (sim.addon == 0) {
        g_main_loop_quit(sim.loop);
    } else {
        kill(sim.addon, SIGTERM);
        g_timeout_add_seconds(sim.term_grace, kill_addon, nullptr);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace hald_sim
