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

#include "log.h"
#include "paths.h"
#include "process_wait.h"
#include "progress_ui.h"
#include "run_lock.h"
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

// The running executable itself, where its keys sit beside it, whatever
// name or link it was started by: argv[0] is the caller's to choose.
bool locate_program(char (&buffer)[kPathSize])
{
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
    // putenv keeps these texts as they are, so they live as long as the process.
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
    // The one state of this run, handed to the worker; it lives until the
    // process ends or becomes the callback.
    UpdateState run;
    InitProgressToolkit(&run.progress, &argc, &argv);
    if (argc <= 2) {
        std::fputs(kUsage, stderr);
        return 1;
    }

    // The trusted keys sit beside the program.
    char program[kPathSize];
    if (!locate_program(program) ||
        (program[0] &&
         std::snprintf(run.trustedKeysPath, kPathSize, "%s.keys", program) >= kPathSize)) {
        path_too_long(run.progress.programPath);
    }

    if (!resolve_against_start(argv[1], run.updateDir) ||
        std::strlen(run.updateDir) + 1 + kLongestUpdateFileName >= kPathSize) {
        path_too_long(argv[1]);
    }
    // An empty apply-to-dir names no directory and stays empty, so that it
    // can be neither entered nor created: resolved, it would name the
    // starting directory, which a background update removes first.
    if (argv[2][0] && !resolve_against_start(argv[2], run.applyToDir)) {
        path_too_long(argv[2]);
    }
    size_t length = std::strlen(run.applyToDir);
    if (length > 0 && run.applyToDir[length - 1] == '/') {
        run.applyToDir[length - 1] = '\0';
    }

    int pid = 0;
    if (argc > 3) {
        pid = std::atoi(argv[3]);
        if (pid == -1) {
            run.backgroundUpdate = true;
        } else if (std::strstr(argv[3], "/replace")) {
            run.replaceRequest = true;
        }
    }

    char replaceLogDir[kPathSize];
    if (run.replaceRequest) {
        char install[kPathSize];
        if (!ComputeInstallDir(run, install)) {
            std::fputs("Could not get the installation directory\n", stderr);
            return 1;
        }
        if (!compose_path(replaceLogDir, install, kReplaceLogDir) ||
            std::strlen(replaceLogDir) + 1 + std::strlen(kLastLogName) >= kPathSize) {
            path_too_long(install);
        }
    }
    // A background update removes its apply-to directory first and a
    // replace request swaps it in: only the staging directory may be named.
    if ((run.backgroundUpdate || run.replaceRequest) && !names_staging_dir(run.applyToDir)) {
        std::fprintf(stderr, "The apply-to directory is not the staging directory \"%s\": %s\n",
                     kStagingName, run.applyToDir);
        return 1;
    }

    // The status file and the log of the update directory belong to the run
    // that holds it.
    if (!LockUpdateDir(&run)) {
        std::fprintf(stderr, "Another updater is using the update directory: %s\n", run.updateDir);
        return 1;
    }
    if (run.replaceRequest) {
        ApplyLog::Instance().Open(replaceLogDir, kLastLogName, kLogName, true);
    } else {
        ApplyLog::Instance().Open(run.updateDir, kLogName, nullptr, false);
    }
    RemoveStaleUpdateFiles(run.updateDir);

    if (!StoreUpdateStatus(run.updateDir, "applying")) {
        LOG("failed setting status to 'applying'\n");
        return 1;
    }
    if (run.backgroundUpdate) {
        LOG("Performing a background update\n");
    } else if (run.replaceRequest) {
        LOG("Performing a replace request\n");
    }

    // Before anything changes: another updater at work on this installation
    // is left alone, and this run ends without touching it or starting the
    // callback (that updater starts its own).
    if (int rv = LockInstallation(&run)) {
        StoreFailedStatus(run.updateDir, rv);
        ApplyLog::Instance().Close();
        return 1;
    }
    if (pid > 0) {
        wait_for_process(pid);
    }
    if (run.backgroundUpdate) {
        RemoveStagingDir(run.applyToDir);
    }
    if (!run.replaceRequest && chdir(run.applyToDir) != 0 &&
        (mkdir(run.applyToDir, 0755) != 0 || chdir(run.applyToDir) != 0)) {
        return 1;
    }

    LOG("SOURCE DIRECTORY %s\n", run.updateDir);
    LOG("DESTINATION DIRECTORY %s\n", run.applyToDir);

    pthread_t worker;
    bool started = pthread_create(&worker, nullptr, DoUpdate, &run) == 0;
    if (started) {
        if (!run.backgroundUpdate && !run.replaceRequest) {
            RunProgressWindow(&run.progress);
        }
        pthread_join(worker, nullptr);
    }

    if (argc >= 6) {
        LaunchCallback(argv);
    } else {
        ApplyLog::Instance().Close();
    }
    return run.updateSucceeded ? 0 : 1;
}
