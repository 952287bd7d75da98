#pragma once

#include <atomic>
#include <cstdint>

// The progress window runs on the main thread; the worker only stores the
// percentage and the quit request, which the window polls every 100 ms.

// What the window and the worker share. Set up by InitProgressToolkit before
// the worker starts; afterwards the worker writes `percent` and
// `quitRequested`, each one value written and read whole without a lock.
struct ProgressState {
    // The program's own path (argument 0), taken before the toolkit sees the
    // arguments: the window's ini file and icon sit beside it.
    const char *programPath = "";
    // Non-zero when the toolkit started.
    int toolkitReady = 0;
    std::atomic<float> percent{0.0f};
    std::atomic<int32_t> quitRequested{0};
};

// Remembers the program path, then lets the toolkit take its own options out
// of the arguments. Always gives 0; progress->toolkitReady tells whether it
// worked.
int InitProgressToolkit(ProgressState *progress, int *argc, char ***argv);

// Shows the window until QuitProgressUI, unless the update ends or passes 70 %
// within half a second. Gives 0 when the window ran or was not needed, -1 when
// it cannot be shown (no toolkit, no texts).
int RunProgressWindow(ProgressState *progress);

void SetProgressPercent(ProgressState *progress, float percent);
void QuitProgressUI(ProgressState *progress);
