// A decoder plug-in that lacks most of its entry points, for the host's error path.
#include "sorbo_plugin.h"

#include <cstring>

extern "C" {

void register_sorbo_plugin(plugin_info *info)
{
    strcpy(info->plugin_name, "incomplete");
    info->plugin_type = PT_AUDIO_DECODER;
}

void unregister_sorbo_plugin(plugin_info *) {}

int32_t sorbo_decoder_file_open(plugin_info *, const char *)
{
    return 1;
}
}
