// Reading the metadata of a library of 200 media files through avmeta_plugin in
// one process, as the media server scans, against ffprobe -show_format
// -show_streams run once per file, as a script would.

#include "bench_harness.h"
#include "bench_plugin_host.h"

#include <filesystem>

// Builds a small media library with ffmpeg in a scratch directory, times two ways of reading it
// and prints the best time of each. The files are made and read through once beforehand, and the
// plug-in is loaded and its entry points resolved, so the timers cover only the per-file work.
// Each round runs both sides over the same list. A failure of ffmpeg or ffprobe ends the program
// at once, while files the plug-in cannot read are counted and reported after the rounds.
int main(int argc, char **argv)
{
    if (bench::is_measure_call(argc, argv)) {
        return bench::measure_main(argc, argv);
    }
    const size_t count = bench::env_size("BENCH_MEDIA_FILES", 200);
    bench::ScratchDir dir;

    // Twenty distinct files of the kinds a library holds, each copied to ten names:
    // tagged MP3, FLAC, AAC in MP4 and short video clips.
    struct kind {
        const char *extension;
        std::vector<std::string> args;
    };
    const std::vector<kind> kinds = {
        {"mp3", {"-f", "lavfi", "-i", "sine=f=%d:d=30", "-c:a", "libmp3lame", "-b:a", "192k"}},
        {"flac", {"-f", "lavfi", "-i", "sine=f=%d:d=30"}},
        {"m4a", {"-f", "lavfi", "-i", "sine=f=%d:d=30", "-c:a", "aac"}},
        {"mkv",
         {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:d=5", "-f", "lavfi", "-i",
          "sine=f=%d:d=5", "-c:v", "mpeg4", "-c:a", "aac"}},
        {"mp4",
         {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:d=5", "-f", "lavfi", "-i",
          "sine=f=%d:d=5", "-c:v", "mpeg4", "-c:a", "aac"}},
    };
    std::vector<std::string> originals;
    for (int i = 0; i < 20; i++) {
        // The five kinds take turns, so each is made four times with a different tone. For i = 7
        // the kind is kinds[2], m4a, and the tone is 300 + 20 * 7 = 440 Hz.
        const kind &k = kinds[i % kinds.size()];
        std::vector<std::string> argv_ffmpeg = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
        // Each argument is taken by value, so the replacement below leaves the placeholder in the
        // table for the next file of the same kind.
        for (std::string arg : k.args) {
            if (size_t at = arg.find("%d"); at != std::string::npos) {
                arg.replace(at, 2, std::to_string(300 + 20 * i));
            }
            argv_ffmpeg.push_back(arg);
        }
        const std::string name = dir / ("original" + std::to_string(i) + "." + k.extension);
        argv_ffmpeg.insert(argv_ffmpeg.end(), {"-metadata", "title=Track " + std::to_string(i),
                                               "-metadata", "artist=Bench", "-metadata",
                                               "genre=Test", "-metadata", "date=2024", name});
        if (bench::run(argv_ffmpeg, "/dev/null").status != 0) {
            fprintf(stderr, "ffmpeg could not make %s\n", name.c_str());
            return 1;
        }
        originals.push_back(name);
    }
    std::vector<std::string> files;
    for (size_t i = 0; i < count; i++) {
        const std::string &from = originals[i % originals.size()];
        // The copy keeps the extension of its original: file27 comes from originals[7] and becomes
        // file27.m4a.
        const std::string to = dir / ("file" + std::to_string(i) + from.substr(from.rfind('.')));
        std::filesystem::copy_file(from, to);
        files.push_back(to);
    }
    for (const std::string &f : files) { // warm the page cache for both
        bench::run({"cat", f}, "/dev/null");
    }

    bench::loaded_plugin plugin(AVMETA_PLUGIN);
    auto open = plugin.entry<decltype(&sorbo_metadata_file_open)>("sorbo_metadata_file_open");
    auto read = plugin.entry<decltype(&sorbo_metadata_read)>("sorbo_metadata_read");
    auto close_file =
        plugin.entry<decltype(&sorbo_metadata_file_close)>("sorbo_metadata_file_close");
    double ours = 1e9, theirs = 1e9;
    size_t read_ok = 0;
    for (int run = 0; run < 3; run++) {
        // Starts again in each round, so the total compared with files.size() at the end is that
        // of one round, not the sum of three.
        read_ok = 0;
        ours = std::min(ours, bench::time_it([&] {
                            bench::stdout_to_null quiet;
                            for (const std::string &f : files) {
                                // Zeroed for each file, so a duration left from the previous one
                                // cannot make a failed read count as good.
                                metadata_t metadata{};
                                if (open(&plugin.info, f.c_str()) != 0) {
                                    continue;
                                }
                                read_ok +=
                                    read(&plugin.info, &metadata) == 0 && metadata.duration_ms > 0;
                                close_file(&plugin.info);
                            }
                        }));
        // Starting a process for each file is part of this time, as it is the cost being compared.
        theirs = std::min(
            theirs, bench::time_it([&] {
                for (const std::string &f : files) {
                    if (bench::run({"ffprobe", "-v", "error", "-show_format", "-show_streams", f},
                                   "/dev/null")
                            .status != 0) {
                        fprintf(stderr, "ffprobe failed on %s\n", f.c_str());
                        exit(1);
                    }
                }
            }));
    }
    if (read_ok != files.size()) {
        fprintf(stderr, "the plug-in read %zu of %zu files\n", read_ok, files.size());
        return 1;
    }
    printf("metadata of %zu media files (mp3, flac, m4a, mkv, mp4), best of 3\n", files.size());
    printf("  avmeta_plugin in one process: %.3f s (%.2f ms a file)\n", ours,
           1000 * ours / files.size());
    printf("  ffprobe -show_format -show_streams per file: %.3f s (%.2f ms a file)\n", theirs,
           1000 * theirs / files.size());
    // Above 1 the plug-in is faster: 6 s for ffprobe against 0.5 s would print 12.00.
    printf("  speed ratio ffprobe/plugin: %.2f (goal > 1)\n", theirs / ours);
    return 0;
}
