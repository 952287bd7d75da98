// Opening a media file for libavformat as a local file and nothing else.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <string>

// The name is a local file, whatever it looks like ("concat:", "http:"), and what
// the file names in turn (a playlist's segments, a concatenation list) may only be
// other local files, never a network address. avformat_open_input's result.
inline int open_local_media(AVFormatContext **context, const char *fileName)
{
    const std::string url = std::string("file:") + fileName;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(context, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    return opened;
}
