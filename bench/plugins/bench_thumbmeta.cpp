// A thumbnail of a 60-second video through thumbmeta_plugin (driven by
// sorbo-plugin-host image, one process per thumbnail as from a shell) against
// the ffmpegthumbnailer command-line tool with the same size and quality. The
// plug-in picks the best of several frames (smart frame selection), which the
// tool does not offer; the library call with the tool's settings, timed in this
// process, shows what that choice costs.

#include "bench_harness.h"

#include <libffmpegthumbnailer/videothumbnailer.h>

int main(int argc, char **argv)
{
    if (bench::is_measure_call(argc, argv)) {
        return bench::measure_main(argc, argv);
    }
    bench::ScratchDir dir;
    const std::string video = dir / "film.mp4";
    if (bench::run({"ffmpeg",
                    "-v",
                    "error",
                    "-nostdin",
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=1280x720:rate=25:d=60",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=f=440:d=60",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "veryfast",
                    "-c:a",
                    "aac",
                    video},
                   "/dev/null")
            .status != 0) {
        fprintf(stderr, "ffmpeg could not make the video\n");
        return 1;
    }
    bench::run({"cat", video}, "/dev/null");
    double ours = 1e9, theirs = 1e9;
    long ours_rss = 0, theirs_rss = 0;
    for (int i = 0; i < 5; i++) {
        bench::ChildResult p =
            bench::run_measured({PLUGIN_HOST, "image", THUMBMETA_PLUGIN, video, "--width", "160"},
                                dir / "m1", (dir / "plugin.jpg").c_str());
        bench::ChildResult t =
            bench::run_measured({"ffmpegthumbnailer", "-i", video, "-o", dir / "tool.jpg", "-s",
                                 "160", "-q", "8", "-c", "jpeg"},
                                dir / "m2", "/dev/null");
        if (p.status != 0 || t.status != 0) {
            fprintf(stderr, "plug-in host exited %d, ffmpegthumbnailer %d\n", p.status, t.status);
            return 1;
        }
        ours = std::min(ours, p.seconds);
        theirs = std::min(theirs, t.seconds);
        ours_rss = p.max_rss_kib;
        theirs_rss = t.max_rss_kib;
    }
    if (bench::file_size(dir / "plugin.jpg") == 0 || bench::file_size(dir / "tool.jpg") == 0) {
        fprintf(stderr, "a thumbnail is missing\n");
        return 1;
    }
    double first_frame = 1e9;
    for (int i = 0; i < 5; i++) {
        first_frame = std::min(first_frame, bench::time_it([&] {
                                   ffmpegthumbnailer::VideoThumbnailer thumbnailer(160, false, true,
                                                                                   8, false);
                                   std::vector<uint8_t> jpeg;
                                   thumbnailer.generateThumbnail(video, Jpeg, jpeg);
                               }));
    }
    printf("thumbnail (160 pixels, JPEG quality 8) of a 60 s 1280x720 H.264 video, best of 5\n");
    printf("  thumbmeta_plugin via sorbo-plugin-host: %.3f s, peak %ld KiB\n", ours, ours_rss);
    printf("  ffmpegthumbnailer: %.3f s, peak %ld KiB\n", theirs, theirs_rss);
    printf("  the library without smart frame selection, in process: %.3f s\n", first_frame);
    printf("  time ratio plugin/tool: %.2f (goal <= 1)\n", ours / theirs);
    return 0;
}
