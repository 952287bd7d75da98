/*
 * Checks the contract between the host and its plugins from the outside: which symbols a built
 * plugin exports, what registration writes into the host's plugin_info, and whether text copied
 * into fixed-size fields stays inside them. The plugin_cases table drives the first two checks,
 * which run once per row: one lists the plugin's symbols with nm, the other loads the plugin and
 * calls it. The remaining tests load no plugin. They compare struct layout as C and C++ see it,
 * and call plugin_copy_text on memory prefilled with a marker letter, so that a stray write shows.
 */
#include "plugin_fixtures.h"
#include "plugin_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

extern "C" size_t c_sizeof_plugin_info(void);
extern "C" size_t c_sizeof_metadata_t(void);
extern "C" size_t c_offsetof_user_data(void);

namespace
{

struct plugin_case {
    const char *path;
    const char *name;
    PLUGIN_TYPE type;
    std::set<std::string> exports;
};

void PrintTo(const plugin_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::set<std::string> encoder_exports = {"register_sorbo_plugin",
                                               "unregister_sorbo_plugin",
                                               "sorbo_plugin_init_instance",
                                               "sorbo_plugin_uninit_instance",
                                               "sorbo_encoder_set_audio_settings",
                                               "sorbo_encoder_encode_interleaved",
                                               "sorbo_encoder_get_buffer",
                                               "sorbo_encoder_guess_content_length"};

const std::set<std::string> metadata_exports = {"register_sorbo_plugin", "unregister_sorbo_plugin",
                                                "sorbo_metadata_file_open", "sorbo_metadata_read",
                                                "sorbo_metadata_file_close"};

// The set is taken by value, so the shared list passed in stays as it was and the enlarged copy is
// returned.
std::set<std::string> with(std::set<std::string> names, std::initializer_list<const char *> more)
{
    names.insert(more.begin(), more.end());
    return names;
}

// Must stay below encoder_exports and metadata_exports: these rows copy both sets, and objects in
// one source file are initialised in order of definition. The name "magickWand" occurs twice, so a
// row is identified by its path, not by its name.
const plugin_case plugin_cases[] = {
    {WAVENC_PLUGIN, "wav", PT_AUDIO_ENCODER, with(encoder_exports, {"create_wav_header"})},
    {PCMENC_PLUGIN, "pcm", PT_AUDIO_ENCODER, encoder_exports},
    {MPCDEC_PLUGIN,
     "musepack",
     PT_AUDIO_DECODER,
     {"register_sorbo_plugin", "unregister_sorbo_plugin", "sorbo_decoder_file_open",
      "sorbo_decoder_set_out_endianess", "sorbo_decoder_get_out_buffer_size",
      "sorbo_decoder_total_samples", "sorbo_decoder_decode_interleaved", "sorbo_decoder_file_close",
      "read_impl", "seek_impl", "tell_impl", "get_size_impl", "canseek_impl", "convertLE32to16"}},
    {AVMETA_PLUGIN, "libavformat", PT_METADATA, metadata_exports},
    {THUMBMETA_PLUGIN, "ffmpegthumbnailer", PT_METADATA,
     with(metadata_exports, {"sorbo_metadata_read_image", "read_image"})},
    {MAGICKMETA_PLUGIN, "magickWand", PT_METADATA, with(metadata_exports, {"magick_set_date"})},
    {SIMAGEMETA_PLUGIN, "simage", PT_METADATA, metadata_exports},
    {MAGICKCONV_PLUGIN,
     "magickWand",
     PT_TRANSCODER,
     {"register_sorbo_plugin", "unregister_sorbo_plugin", "sorbo_transcoder_transcode_image_mem",
      "sorbo_transcoder_transcode_image_file"}},
};

class PluginTest : public testing::TestWithParam<plugin_case>
{
};

TEST_P(PluginTest, ExportsExactlyItsEntryPoints)
{
    // With --defined-only each line has an address, a kind and a name. Undefined symbols have no
    // address and would shift the three-word reads below.
    test_support::result nm = test_support::run({"nm", "-D", "--defined-only", GetParam().path});
    ASSERT_EQ(nm.shell_status(), 0) << nm.err;
    std::set<std::string> exported;
    std::istringstream lines(nm.out);
    std::string address, kind, name;
    while (lines >> address >> kind >> name) {
        exported.insert(name);
    }
    // Comparing whole sets fails on an extra export as well as on a missing one, so a new
    // non-static function in a plugin has to be added to its row.
    EXPECT_EQ(exported, GetParam().exports);
}

TEST_P(PluginTest, RegistrationWritesNameAuthorAndTypeOnly)
{
    // The host's values in every field, to see what registration leaves alone.
    plugin_info before;
    memset(&before, 'x', sizeof before);
    strcpy(before.plugin_version, "host version");
    strcpy(before.library_version, "host library");
    // The 'x' fill would leave these two as wild pointers, so they get a value that can be
    // compared or tested.
    before.user_data = nullptr;
    before.cb.log = nullptr;

    test_plugin plugin(GetParam().path);
    plugin_info &info = plugin.info;
    memcpy(&info, &before, sizeof info);
    ENTRY(plugin, register_sorbo_plugin)(&info);

    EXPECT_STREQ(info.plugin_name, GetParam().name);
    // An author left unwritten is still 'x' to the end, so the bounded length equals the field
    // size and the second check below fails. Plain strlen would run on into the next field.
    const size_t author = strnlen(info.plugin_author, sizeof info.plugin_author);
    EXPECT_GT(author, 0u);
    EXPECT_LT(author, sizeof info.plugin_author);
    EXPECT_EQ(info.plugin_type, GetParam().type);
    EXPECT_STREQ(info.plugin_version, "host version");
    EXPECT_STREQ(info.library_version, "host library");
    // EXPECT_STREQ stops at the NUL. "host version" takes 12 characters and its NUL, so the 87
    // bytes from index 13 up to 99 must still hold the fill.
    EXPECT_EQ(memcmp(info.plugin_version + 13, before.plugin_version + 13, 87), 0);
    EXPECT_EQ(info.user_data, nullptr);
    EXPECT_TRUE(logged_messages.empty());
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, PluginTest, testing::ValuesIn(plugin_cases),
                         [](const auto &info) {
                             // Test names must be unique, which file names are and plugin names
                             // are not. A path "/a/b/foo.so" gives "foo"; without a slash, npos +
                             // 1 wraps to 0 and the whole path is used.
                             std::string file = info.param.path;
                             file = file.substr(file.rfind('/') + 1);
                             return file.substr(0, file.find('.'));
                         });

TEST(InterfaceHeader, CAndCxxAgreeOnTheLayout)
{
    EXPECT_EQ(c_sizeof_plugin_info(), sizeof(plugin_info));
    EXPECT_EQ(c_sizeof_metadata_t(), sizeof(metadata_t));
    // Equal sizes alone could hide two fields that changed places; the offset of a later field
    // catches a shift in front of it.
    EXPECT_EQ(c_offsetof_user_data(), offsetof(plugin_info, user_data));
}

TEST(InterfaceHeader, TextFieldTakesAtMost999CharactersAndItsNul)
{
    metadata_t metadata;
    // The 'h' fill marks the field behind each one under test: a terminator written one byte too
    // far would replace its first 'h'.
    memset(&metadata, 'h', sizeof metadata);
    for (size_t length : {0u, 998u, 999u, 1000u, 1500u}) {
        const std::string value(length, 'v');
        plugin_copy_text(metadata.title, sizeof metadata.title, value.c_str());
        EXPECT_EQ(strlen(metadata.title), std::min<size_t>(length, 999)) << length;
        EXPECT_EQ(metadata.publisher[0], 'h') << "the next field is untouched";
    }
    // The codec names take at most 99.
    for (size_t length : {0u, 99u, 100u, 250u}) {
        const std::string value(length, 'c');
        plugin_copy_text(metadata.audio_codec, sizeof metadata.audio_codec, value.c_str());
        EXPECT_EQ(strlen(metadata.audio_codec), std::min<size_t>(length, 99)) << length;
        EXPECT_EQ(metadata.video_codec[0], 'h') << "the next field is untouched";
    }
}

bool valid_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Length of the character by its lead byte. Zero marks a byte that cannot start one: a
        // continuation byte, 0xc0 or 0xc1, or anything above 0xf4.
        const size_t length = c < 0x80                 ? 1
                              : c >= 0xc2 && c <= 0xdf ? 2
                              : c >= 0xe0 && c <= 0xef ? 3
                              : c >= 0xf0 && c <= 0xf4 ? 4
                                                       : 0;
        // A character cut short by the end of the text is invalid too: for "a\xe2", i is 1 and
        // length 3, and 4 exceeds the size of 2.
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::string repeated(const std::string &piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// A value too long for its field is cut after its last whole character, so the field
// stays valid UTF-8; one that fits is copied as it is.
TEST(InterfaceHeader, TextFieldIsCutAfterAWholeCharacter)
{
    // One byte of the field goes to the NUL. With 999 left, "x" and 332 three-byte characters make
    // 997, and another would need 1000. In the last two rows no whole character decides the cut:
    // one value fits exactly, the other has no lead byte to cut at.
    const struct {
        const char *name;
        std::string value;
        size_t field, kept; // bytes
    } cases[] = {
        {"two-byte", repeated("\xc3\xa9", 1500), 1000, 998},
        {"three-byte", repeated("\xe2\x82\xac", 1500), 1000, 999},
        {"three-byte after one ASCII", "x" + repeated("\xe2\x82\xac", 1500), 1000, 997},
        {"four-byte", repeated("\xf0\x9f\x98\x80", 1500), 1000, 996},
        {"codec name", "x" + repeated("\xe2\x82\xac", 40), 100, 97},
        {"fits, ending in a lead byte", std::string(998, 'a') + "\xe2", 1000, 999},
        {"not UTF-8: continuation bytes alone", std::string(1500, '\x80'), 1000, 999},
    };
    // One byte more than the largest field, so that field[c.field] is a valid guard byte even for
    // a field of 1000.
    std::vector<char> field(1001);
    for (const auto &c : cases) {
        memset(field.data(), 'h', field.size());
        plugin_copy_text(field.data(), c.field, c.value.c_str());
        const std::string kept(field.data());
        EXPECT_EQ(kept, c.value.substr(0, c.kept)) << c.name;
        // Only a value that was valid and really got cut can show that the cut kept it valid; this
        // leaves out the last two rows.
        if (c.kept < c.value.size() && valid_utf8(c.value)) {
            EXPECT_TRUE(valid_utf8(kept)) << c.name;
        }
        EXPECT_EQ(field[c.field], 'h') << c.name << ": written past the field";
    }
}

} // namespace
