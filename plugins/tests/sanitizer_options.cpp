// Settings the sanitizer runtime reads from the test program itself.

// The allocation-failure test needs realloc to fail rather than abort.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

// simage's PNG loader does not free its pixel rows when libpng gives up on a damaged
// file (simage 1.8); the plug-in never sees those blocks.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:simage_png_load\n";
}
