// Opening a media file for libavformat as a local file and nothing else.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <string>

// The name as a URL of the file protocol, so that it is a local file whatever it looks
// like ("concat:", "http:"). A context opened from it also takes over that protocol's
// own whitelist (file, crypto, data) for what the file names in turn, so a playlist's
// segments cannot be fetched from the network either.
inline std::string local_media_url(const char *fileName)
{
    return std::string("file:") + fileName;
}

// As above, with the whitelist narrowed to local files alone. avformat_open_input's
// result.
inline int open_local_media(AVFormatContext **context, const char *fileName)
{
    const std::string url = local_media_url(fileName);
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(context, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    return opened;
}
