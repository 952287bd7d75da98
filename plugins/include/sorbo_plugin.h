/*
 * The interface between the media server host and its plug-ins.
 *
 * Every record here crosses the boundary between separately built binaries,
 * so the layout is the native x86-64 Linux one and is pinned by the static
 * assertions at the end: a change that moves a field fails the build instead
 * of corrupting a host's view of the record.
 *
 * The header is valid C and C++. Every entry point has C linkage and default
 * visibility, so a plug-in exports exactly the entry points it defines.
 */
#ifndef SORBO_PLUGIN_H
#define SORBO_PLUGIN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SORBO_EXPORT __attribute__((visibility("default")))

typedef off_t sorbo_off_t;

typedef enum {
    PT_NONE = 0,
    PT_METADATA = 1,
    PT_AUDIO_DECODER = 2,
    PT_AUDIO_ENCODER = 3,
    PT_TRANSCODER = 4,
    PT_THREADED_TRANSCODER = 5,
    PT_DATABASE_CONNECTION = 6
} PLUGIN_TYPE;

typedef enum { MD_NONE = 0, MD_AUDIO = 1, MD_VIDEO = 2, MD_IMAGE = 3 } METADATA_TYPE;

/* plugin is the calling plug-in's plugin_info. */
typedef void (*log_t)(void *plugin, int32_t level, const char *file, int32_t line,
                      const char *format, ...) __attribute__((format(printf, 5, 6)));

typedef struct {
    log_t log;
} plugin_callbacks;

/* Allocated and owned by the host, one per loaded plug-in. */
typedef struct {
    char plugin_name[200];
    char plugin_author[1000];
    PLUGIN_TYPE plugin_type;
    char plugin_version[100];
    char library_version[100];
    void *user_data; /* the plug-in's own state; the host never touches it */
    plugin_callbacks cb;
} plugin_info;

/* Filled by metadata plug-ins; fields a plug-in does not know keep the host's values. */
typedef struct {
    METADATA_TYPE type;
    char title[1000];
    char publisher[1000];
    char date[1000];
    char description[1000];
    char long_description[1000];
    char genre[1000];
    char language[1000];
    char artist[1000];
    char album[1000];
    uint32_t track_number;
    char contributor[1000];
    char producer[1000];
    char actors[1000];
    char director[1000];
    char series_title[1000];
    char program_title[1000];
    uint32_t episode_nr;
    uint32_t episode_count;
    sorbo_off_t size;
    uint32_t duration_ms;
    uint32_t nr_audio_channels;
    uint32_t audio_bitrate;
    uint32_t audio_bits_per_sample;
    uint32_t audio_sample_frequency;
    uint32_t video_bitrate;
    uint32_t width;
    uint32_t height;
    uint32_t color_depth;
    uint32_t year;
    char composer[1000];
    char audio_codec[100];
    char video_codec[100];
    int32_t has_image;
    char image_mime_type[100];
    int32_t image_width;
    int32_t image_height;
} metadata_t;

/* The host's description of the PCM an encoder receives. */
typedef struct {
    int32_t channels;
    int32_t sample_rate; /* Hz */
    int32_t reserved;    /* not read by the encoders */
    int32_t num_samples; /* per channel, read as unsigned; 0 when no total is known */
} audio_settings_t;

/* Every plug-in. */
SORBO_EXPORT void register_sorbo_plugin(plugin_info *info);
SORBO_EXPORT void unregister_sorbo_plugin(plugin_info *plugin);

/* PT_METADATA: 0 opened, -1 not handled. Only after 0: reads, then one close. */
SORBO_EXPORT int32_t sorbo_metadata_file_open(plugin_info *plugin, const char *fileName);
SORBO_EXPORT int32_t sorbo_metadata_read(plugin_info *plugin, metadata_t *metadata);
SORBO_EXPORT void sorbo_metadata_file_close(plugin_info *plugin);
/* *buffer is null or a malloc'd block; the plug-in reallocs it to the image size and the
 * host frees it. */
SORBO_EXPORT int32_t sorbo_metadata_read_image(plugin_info *plugin, char **mimeType,
                                               unsigned char **buffer, size_t *size, int32_t width,
                                               int32_t height);

/* PT_AUDIO_DECODER: open 0 or 1; decode gives samples per channel, or -1 at the end of
 * the stream and on errors (which the plug-in logs). */
SORBO_EXPORT int32_t sorbo_decoder_file_open(plugin_info *plugin, const char *fileName);
SORBO_EXPORT int32_t sorbo_decoder_set_out_endianess(plugin_info *plugin, int32_t endianess);
SORBO_EXPORT int32_t sorbo_decoder_get_out_buffer_size(plugin_info *plugin);
SORBO_EXPORT int64_t sorbo_decoder_total_samples(plugin_info *plugin);
SORBO_EXPORT int32_t sorbo_decoder_decode_interleaved(plugin_info *plugin, unsigned char *output,
                                                      int32_t outputSize, int32_t *outputCount);
SORBO_EXPORT void sorbo_decoder_file_close(plugin_info *plugin);

/* PT_AUDIO_ENCODER. After each encode call the host writes as many bytes of
 * sorbo_encoder_get_buffer() as the call returned; a negative result is a failure
 * (no memory) and nothing was taken. */
SORBO_EXPORT int32_t sorbo_plugin_init_instance(plugin_info *plugin, void *reserved);
SORBO_EXPORT void sorbo_plugin_uninit_instance(plugin_info *plugin, void *reserved);
SORBO_EXPORT void sorbo_encoder_set_audio_settings(plugin_info *plugin,
                                                   const audio_settings_t *settings);
SORBO_EXPORT int32_t sorbo_encoder_encode_interleaved(plugin_info *plugin,
                                                      const unsigned char *input, int32_t count,
                                                      int32_t length);
SORBO_EXPORT unsigned char *sorbo_encoder_get_buffer(plugin_info *plugin);
SORBO_EXPORT sorbo_off_t sorbo_encoder_guess_content_length(plugin_info *plugin);

/* PT_TRANSCODER: *outBuffer is null or a malloc'd block, realloc'd to the result size. */
SORBO_EXPORT int32_t sorbo_transcoder_transcode_image_mem(plugin_info *plugin,
                                                          unsigned char **inBuffer, size_t inSize,
                                                          unsigned char **outBuffer,
                                                          size_t *outSize, int32_t width,
                                                          int32_t height);
SORBO_EXPORT int32_t sorbo_transcoder_transcode_image_file(plugin_info *plugin, const char *inFile,
                                                           const char *outFile, int32_t width,
                                                           int32_t height);

#ifdef __cplusplus
}
#define SORBO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SORBO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Worked out by hand from the x86-64 rules; keep in step with every host. */
SORBO_STATIC_ASSERT(sizeof(sorbo_off_t) == 8, "sorbo_off_t is 64-bit");
SORBO_STATIC_ASSERT(sizeof(PLUGIN_TYPE) == 4, "PLUGIN_TYPE is 32-bit");
SORBO_STATIC_ASSERT(sizeof(METADATA_TYPE) == 4, "METADATA_TYPE is 32-bit");
SORBO_STATIC_ASSERT(sizeof(plugin_callbacks) == 8, "plugin_callbacks layout");

SORBO_STATIC_ASSERT(offsetof(plugin_info, plugin_author) == 200, "plugin_info layout");
SORBO_STATIC_ASSERT(offsetof(plugin_info, plugin_type) == 1200, "plugin_info layout");
SORBO_STATIC_ASSERT(offsetof(plugin_info, plugin_version) == 1204, "plugin_info layout");
SORBO_STATIC_ASSERT(offsetof(plugin_info, library_version) == 1304, "plugin_info layout");
SORBO_STATIC_ASSERT(offsetof(plugin_info, user_data) == 1408, "plugin_info layout");
SORBO_STATIC_ASSERT(offsetof(plugin_info, cb) == 1416, "plugin_info layout");
SORBO_STATIC_ASSERT(sizeof(plugin_info) == 1424, "plugin_info layout");

SORBO_STATIC_ASSERT(offsetof(metadata_t, title) == 4, "metadata_t layout");
SORBO_STATIC_ASSERT(offsetof(metadata_t, track_number) == 9004, "metadata_t layout");
SORBO_STATIC_ASSERT(offsetof(metadata_t, episode_count) == 15012, "metadata_t layout");
SORBO_STATIC_ASSERT(offsetof(metadata_t, size) == 15016, "metadata_t layout");
SORBO_STATIC_ASSERT(offsetof(metadata_t, year) == 15060, "metadata_t layout");
SORBO_STATIC_ASSERT(offsetof(metadata_t, composer) == 15064, "metadata_t layout");
SORBO_STATIC_ASSERT(offsetof(metadata_t, has_image) == 16264, "metadata_t layout");
SORBO_STATIC_ASSERT(offsetof(metadata_t, image_mime_type) == 16268, "metadata_t layout");
SORBO_STATIC_ASSERT(offsetof(metadata_t, image_height) == 16372, "metadata_t layout");
SORBO_STATIC_ASSERT(sizeof(metadata_t) == 16376, "metadata_t layout");

SORBO_STATIC_ASSERT(offsetof(audio_settings_t, sample_rate) == 4, "audio_settings_t layout");
SORBO_STATIC_ASSERT(offsetof(audio_settings_t, num_samples) == 12, "audio_settings_t layout");
SORBO_STATIC_ASSERT(sizeof(audio_settings_t) == 16, "audio_settings_t layout");

#endif
