// updater: applies the update in update-dir to apply-to-dir, records the
// outcome in update.status and update.log, and may then become the callback
// program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_helpers.h"
#include "log.h"
#include "process_wait.h"
#include "progress_ui.h"
#include "update_driver.h"
#include "update_state.h"

namespace
{

const char kUsage[] =
    "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir callback-path "
    "args...]]\n";
const char kLogName[] = "update.log";
const char kLastLogName[] = "last-update.log";
const char kReplaceLogDir[] = "updated/updates";
// No name the updater puts into the update directory is longer (a scratch
// patch "-2147483648.patch" is shorter).
constexpr size_t kLongestUpdateFileName = sizeof kTemporaryStatusName - 1;

char g_updateDirBuffer[kPathSize];

// A relative path resolved against the directory the updater started in,
// once: the updater changes into the apply-to directory later.
bool resolve_against_start(const char *path, char (&buffer)[kPathSize])
{
    if (path[0] == '/') {
        return std::snprintf(buffer, kPathSize, "%s", path) < kPathSize;
    }
    char cwd[kPathSize];
    if (!getcwd(cwd, sizeof cwd)) {
        return false;
    }
    return compose_path(buffer, cwd, path);
}

// The program's own file, where its keys sit beside it. A name without '/'
// was found on PATH, so it says nothing about the current directory: the
// running executable tells where the program really is.
bool locate_program(const char *name, char (&buffer)[kPathSize])
{
    if (std::strchr(name, '/')) {
        return resolve_against_start(name, buffer);
    }
    // Without it, no keys: an empty name trusts nothing.
    ssize_t length = readlink("/proc/self/exe", buffer, kPathSize);
    if (length <= 0) {
        buffer[0] = '\0';
        return true;
    }
    if (length >= static_cast<ssize_t>(kPathSize)) {
        return false;
    }
    buffer[length] = '\0';
    return true;
}

[[noreturn]] void path_too_long(const char *path)
{
    std::fprintf(stderr, "Path too long: %s\n", path);
    std::exit(1);
}

void LaunchCallback(char **argv)
{
    static char noRestart[] = "NO_EM_RESTART=";
    static char launchedChild[] = "OXA_LAUNCHED_CHILD=1";
    putenv(noRestart);
    putenv(launchedChild);
    if (chdir(argv[4]) != 0) {
        LOG("Warning: chdir failed\n");
    }
    ApplyLog::Instance().Close();
    execv(argv[5], argv + 5);
}

} // namespace

int main(int argc, char **argv)
{
    InitProgressToolkit(&argc, &argv);
    if (argc <= 2) {
        std::fputs(kUsage, stderr);
        return 1;
    }

    // The trusted keys sit beside the program; found before any change of
    // directory, so a relative program path means the program's own place.
    char program[kPathSize];
    if (!locate_program(g_programPath, program) ||
        (program[0] &&
         std::snprintf(g_trustedKeysPath, kPathSize, "%s.keys", program) >= kPathSize)) {
        path_too_long(g_programPath);
    }

    if (!resolve_against_start(argv[1], g_updateDirBuffer) ||
        std::strlen(g_updateDirBuffer) + 1 + kLongestUpdateFileName >= kPathSize) {
        path_too_long(argv[1]);
    }
    g_updateDir = g_updateDirBuffer;
    // An empty apply-to-dir names no directory and stays empty, so that it
    // can be neither entered nor created: resolved, it would name the
    // starting directory, which a background update removes first.
    if (argv[2][0] && !resolve_against_start(argv[2], g_applyToDir)) {
        path_too_long(argv[2]);
    }
    size_t length = std::strlen(g_applyToDir);
    if (length > 0 && g_applyToDir[length - 1] == '/') {
        g_applyToDir[length - 1] = '\0';
    }

    int pid = 0;
    if (argc > 3) {
        pid = std::atoi(argv[3]);
        if (pid == -1) {
            g_backgroundUpdate = true;
        } else if (std::strstr(argv[3], "/replace")) {
            g_replaceRequest = true;
        }
    }

    if (g_replaceRequest) {
        char install[kPathSize];
        if (!ComputeInstallDir(install)) {
            std::fputs("Could not get the installation directory\n", stderr);
            return 1;
        }
        char logDir[kPathSize];
        if (!compose_path(logDir, install, kReplaceLogDir) ||
            std::strlen(logDir) + 1 + std::strlen(kLastLogName) >= kPathSize) {
            path_too_long(install);
        }
        ApplyLog::Instance().Open(logDir, kLastLogName, kLogName, true);
    } else {
        ApplyLog::Instance().Open(g_updateDir, kLogName, nullptr, false);
    }

    if (!StoreUpdateStatus("applying")) {
        LOG("failed setting status to 'applying'\n");
        return 1;
    }
    if (g_backgroundUpdate) {
        LOG("Performing a background update\n");
    } else if (g_replaceRequest) {
        LOG("Performing a replace request\n");
    }

    if (pid > 0) {
        wait_for_process(pid);
    }
    if (g_backgroundUpdate) {
        ensure_remove_recursive(g_applyToDir);
    }
    if (!g_replaceRequest && chdir(g_applyToDir) != 0 &&
        (mkdir(g_applyToDir, 0755) != 0 || chdir(g_applyToDir) != 0)) {
        return 1;
    }

    LOG("SOURCE DIRECTORY %s\n", g_updateDir);
    LOG("DESTINATION DIRECTORY %s\n", g_applyToDir);

    pthread_t worker;
    bool started = pthread_create(&worker, nullptr, DoUpdate, nullptr) == 0;
    if (started) {
        if (!g_backgroundUpdate && !g_replaceRequest) {
            RunProgressWindow();
        }
        pthread_join(worker, nullptr);
    }

    if (argc >= 6) {
        LaunchCallback(argv);
    } else {
        ApplyLog::Instance().Close();
    }
    return g_updateSucceeded ? 0 : 1;
}
