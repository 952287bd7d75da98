/* The interface header compiled as C: its static assertions hold for C hosts too. */
#include "sorbo_plugin.h"

size_t c_sizeof_plugin_info(void)
{
    return sizeof(plugin_info);
}
size_t c_sizeof_metadata_t(void)
{
    return sizeof(metadata_t);
}
size_t c_offsetof_user_data(void)
{
    return offsetof(plugin_info, user_data);
}
