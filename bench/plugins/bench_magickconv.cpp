// Scaling 200 JPEG photos of 3000x2000 to fit 160x160 through magickconv_plugin in
// one process, against convert-im6.q16 -resize 160x160 per file, and against the
// same with -define jpeg:size=320x320, which lets libjpeg decode at a reduced
// scale.

#include "bench_harness.h"
#include "bench_plugin_host.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{

// Makes a set of large JPEG photos in a scratch directory and times three ways of shrinking them:
// the plug-in in this process, then convert without and with the decoding hint. The plug-in works
// on images in memory, so this helper loads each whole file first, inside the timed part, as
// convert also has to read its input. A file that cannot be opened gives an empty string. Each way
// is timed in a single pass over all the photos, and a failure on one photo ends the program.
std::string read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char **argv)
{
    if (bench::is_measure_call(argc, argv)) {
        return bench::measure_main(argc, argv);
    }
    const size_t count = bench::env_size("BENCH_PHOTOS", 200);
    bench::ScratchDir dir;

    // Five distinct photo-like images (plasma fractals, camera-like JPEG quality 92),
    // each copied under several names.
    std::vector<std::string> originals;
    for (int i = 0; i < 5; i++) {
        const std::string name = dir / ("original" + std::to_string(i) + ".jpg");
        // The seed changes with i, from 1 to 5, so the five fractals differ from each other.
        if (bench::run({"convert-im6.q16", "-seed", std::to_string(i + 1), "-size", "3000x2000",
                        "plasma:fractal", "-blur", "0x1", "-quality", "92", name},
                       "/dev/null")
                .status != 0) {
            fprintf(stderr, "convert could not make %s\n", name.c_str());
            return 1;
        }
        originals.push_back(name);
    }
    std::vector<std::string> photos;
    for (size_t i = 0; i < count; i++) {
        photos.push_back(dir / ("photo" + std::to_string(i) + ".jpg"));
        std::filesystem::copy_file(originals[i % originals.size()], photos.back());
    }
    // Reading every photo once puts it in the page cache, so the plug-in, which is timed first,
    // does not pay for the disk on behalf of the others.
    for (const std::string &p : photos) {
        bench::run({"cat", p}, "/dev/null");
    }

    bench::loaded_plugin plugin(MAGICKCONV_PLUGIN);
    auto transcode = plugin.entry<decltype(&sorbo_transcoder_transcode_image_mem)>(
        "sorbo_transcoder_transcode_image_mem");
    size_t out_bytes = 0;
    const double ours = bench::time_it([&] {
        for (const std::string &p : photos) {
            std::string bytes = read_bytes(p);
            // Points into bytes, which must stay alive and unchanged in size until the call
            // returns.
            auto *in = reinterpret_cast<unsigned char *>(bytes.data());
            unsigned char *out = nullptr;
            size_t out_size = 0;
            // Fitting into 160x160 keeps the proportions, so 3000x2000 becomes about 160x107.
            if (transcode(&plugin.info, &in, bytes.size(), &out, &out_size, 160, 160) != 0) {
                fprintf(stderr, "the plug-in failed on %s\n", p.c_str());
                exit(1);
            }
            out_bytes += out_size;
            // The output buffer belongs to the caller and is released for each photo, so memory
            // does not grow with the count.
            free(out);
        }
    });
    const auto convert_all = [&](const std::vector<std::string> &options) {
        return bench::time_it([&] {
            for (const std::string &p : photos) {
                std::vector<std::string> argv_convert = {"convert-im6.q16"};
                // The options go before the file name because jpeg:size has to be set when convert
                // reads the image.
                argv_convert.insert(argv_convert.end(), options.begin(), options.end());
                argv_convert.insert(argv_convert.end(),
                                    {p, "-resize", "160x160", dir / "small.jpg"});
                if (bench::run(argv_convert, "/dev/null").status != 0) {
                    fprintf(stderr, "convert failed on %s\n", p.c_str());
                    exit(1);
                }
            }
        });
    };
    const double plain = convert_all({});
    const double hinted = convert_all({"-define", "jpeg:size=320x320"});

    printf("%zu JPEG photos of 3000x2000 scaled to fit 160x160 (%zu bytes out)\n", photos.size(),
           out_bytes);
    printf("  magickconv_plugin in one process: %.3f s (%.1f ms a photo)\n", ours,
           1000 * ours / photos.size());
    printf("  convert-im6.q16 -resize 160x160 per file: %.3f s (%.1f ms a photo)\n", plain,
           1000 * plain / photos.size());
    printf("  convert-im6.q16 -define jpeg:size=320x320 -resize 160x160: %.3f s (%.1f ms a "
           "photo)\n",
           hinted, 1000 * hinted / photos.size());
    // Here the plug-in's time is on top, so lower is better: 10 s against 20 s prints 0.50.
    printf("  time ratio plugin/plain convert: %.2f (goal <= 1); plugin/hinted convert: %.2f\n",
           ours / plain, ours / hinted);
    return 0;
}
