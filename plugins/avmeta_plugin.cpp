// Audio and video metadata through libavformat: kind, duration, bit rate, picture
// size, codec names and the common text tags. Prints what it finds to standard output.
#include "local_media_input.h"
#include "plugin_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <cstdio>

namespace
{

// Keys are matched as prefixes (AV_DICT_IGNORE_SUFFIX): the first stored key that
// begins with one is taken, so "title-eng" answers "title".
//
// Older libavformat converted each demuxer's own tag names to these generic ones
// with av_metadata_conv. That call has no public equivalent any more: the demuxers
// (ID3v2, Vorbis comments, MP4 atoms, ASF, ...) now store the generic names
// themselves, so the dictionary is read as it comes.
struct tag_row {
    const char *key;
    const char *line;
    char (metadata_t::*field)[1000]; // null: printed only
};

const tag_row tag_rows[] = {
    {"title", "libavformat metadata: TITLE: %s\n", &metadata_t::title},
    {"genre", "libavformat metadata: GENRE: %s\n", &metadata_t::genre},
    {"track", "libavformat metadata: TRACK: %s\n", nullptr},
    {"comment", "libavformat metadata: comment: %s\n", &metadata_t::description},
    {"composer", "libavformat metadata: composer: %s\n", &metadata_t::composer},
    {"date", "libavformat metadata: date: %s\n", &metadata_t::date},
    {"language", "libavformat metadata: language: %s\n", &metadata_t::language},
    {"performer", "libavformat metadata: performer: %s\n", nullptr},
    {"publisher", "libavformat metadata: publisher: %s\n", &metadata_t::publisher},
    {"show", "libavformat metadata: show: %s\n", &metadata_t::series_title},
    {"episode_id", "libavformat metadata: episode_id: %s\n", &metadata_t::program_title},
};

AVFormatContext *context_of(plugin_info *plugin)
{
    return static_cast<AVFormatContext *>(plugin->user_data);
}

void close_context(plugin_info *plugin)
{
    AVFormatContext *context = context_of(plugin);
    if (context) {
        avformat_close_input(&context);
    }
    plugin->user_data = nullptr;
}

// The file's tags: the container's. A container without tags of its own (Ogg) keeps
// the file's Vorbis comments on its stream, so those of the first media stream that has
// any are the file's then.
const AVDictionary *file_tags(const AVFormatContext *context)
{
    if (av_dict_count(context->metadata) > 0) {
        return context->metadata;
    }
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
            av_dict_count(stream->metadata) > 0) {
            return stream->metadata;
        }
    }
    return context->metadata;
}

} // namespace

extern "C" {

void register_sorbo_plugin(plugin_info *info)
{
    plugin_set_identity(info, "libavformat", PT_METADATA);
    av_log_set_level(AV_LOG_QUIET);
    // Formats and codecs register themselves in this generation of the libraries.
}

// A host that unloads with a file still open does not leak it.
void unregister_sorbo_plugin(plugin_info *plugin)
{
    close_context(plugin);
}

int32_t sorbo_metadata_file_open(plugin_info *plugin, const char *fileName)
{
    close_context(plugin); // a host that forgot to close: do not leak the old file
    if (!fileName) {
        return -1;
    }

    AVFormatContext *context = nullptr;
    if (open_local_media(&context, fileName) != 0) {
        return -1;
    }
    if (avformat_find_stream_info(context, nullptr) < 0) {
        avformat_close_input(&context);
        return -1;
    }
    plugin->user_data = context;
    return 0;
}

int32_t sorbo_metadata_read(plugin_info *plugin, metadata_t *metadata)
{
    AVFormatContext *context = context_of(plugin);
    if (!context || !metadata) {
        return 0;
    }

    // Whole seconds, expressed in milliseconds.
    if (context->duration != AV_NOPTS_VALUE) {
        metadata->duration_ms = static_cast<uint32_t>(context->duration / 1000000 * 1000);
    }
    if (context->bit_rate != 0) {
        metadata->video_bitrate = static_cast<uint32_t>(context->bit_rate);
    }

    for (unsigned i = 0; i < context->nb_streams; ++i) {
        // Cover art (ID3v2 APIC, FLAC PICTURE, MP4 covr) is handed over as a picture
        // stream of its own; it is part of the tags, not of the media, and must not make
        // a song a video of the cover's size.
        if (context->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) {
            continue;
        }
        const AVCodecParameters *parameters = context->streams[i]->codecpar;
        const AVCodec *decoder = avcodec_find_decoder(parameters->codec_id);
        if (!decoder) {
            continue;
        }
        printf("codec %s*\n", decoder->name);
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            metadata->type = MD_VIDEO;
            metadata->width = static_cast<uint32_t>(parameters->width);
            metadata->height = static_cast<uint32_t>(parameters->height);
            plugin_copy_text(metadata->video_codec, sizeof metadata->video_codec, decoder->name);
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            plugin_copy_text(metadata->audio_codec, sizeof metadata->audio_codec, decoder->name);
            if (metadata->type == MD_NONE) {
                metadata->type = MD_AUDIO;
            }
        }
    }

    if (const AVDictionary *tags = file_tags(context)) {
        const AVDictionaryEntry *entry = nullptr;
        while ((entry = av_dict_get(tags, "", entry, AV_DICT_IGNORE_SUFFIX))) {
            printf("%s => %s\n", entry->key, entry->value);
        }
        for (const tag_row &row : tag_rows) {
            entry = av_dict_get(tags, row.key, nullptr, AV_DICT_IGNORE_SUFFIX);
            if (!entry) {
                continue;
            }
            printf(row.line, entry->value);
            if (row.field) {
                plugin_copy_text(metadata->*row.field, sizeof(metadata->*row.field), entry->value);
            }
        }
    }
    return 0;
}

void sorbo_metadata_file_close(plugin_info *plugin)
{
    close_context(plugin);
}
}
