#pragma once

#include <atomic>
#include <cstdint>

// The progress window runs on the main thread; the worker only stores the
// percentage and the quit request, which the window polls every 100 ms.

extern const char *g_programPath;
extern int g_toolkitReady;
extern std::atomic<float> g_progressPercent;
extern std::atomic<int32_t> g_quitRequested;

// Remembers the program path, then lets the toolkit take its own options out
// of the arguments. Always gives 0; g_toolkitReady tells whether it worked.
int InitProgressToolkit(int *argc, char ***argv);

// Shows the window until QuitProgressUI, unless the update ends or passes 70 %
// within half a second. Gives 0 when the window ran or was not needed, -1 when
// it cannot be shown (no toolkit, no texts).
int RunProgressWindow();

void SetProgressPercent(float percent);
void QuitProgressUI();
