#include "audio_encoder.h"
#include "plugin_support.h"

extern "C" {

void register_sorbo_plugin(plugin_info *info)
{
    plugin_set_identity(info, "pcm", PT_AUDIO_ENCODER);
}

// The samples pass through in the order the host delivered them.
int32_t sorbo_encoder_encode_interleaved(plugin_info *plugin, const unsigned char *input, int32_t,
                                         int32_t length)
{
    return encoder_store_chunk(plugin, input, length, 0, nullptr);
}
}
