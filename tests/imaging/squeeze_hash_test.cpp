// The squeezed bytes of every corpus file that loads, held to a table of
// hashes taken from an earlier build: faster loaders, readers, drawing and
// encoding must not change a single byte of what the window shows. A file
// that loads but is missing from the table (a new corpus file, a format that
// was not read yet) is reported, not failed. When an output changes on
// purpose, set KELPRIX_PRINT_SQUEEZE_HASHES=1 to print the table anew.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "imaging/squeeze.h"
#include "platform/graphic.h"
#include "platform/jpegimage.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// FNV-1a, 64 bits, with the byte count folded in.
uint64_t Hash(std::span<const uint8_t> bytes) {
  // The state starts at the fixed FNV-1a 64-bit offset, and every table value below was produced
  // from this same start, prime and byte order, so changing any of them changes every hash in the
  // table.
  uint64_t h = 0xCBF29CE484222325ull;
  // Each byte is XORed in before the multiply, which is the 1a order. The unsigned product wraps
  // modulo 2^64, so long inputs never overflow into undefined behaviour.
  for (const uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  // The length is XORed into the final state after the loop. For an empty span, size 0 leaves the
  // starting value unchanged.
  return h ^ bytes.size();
}

// Corpus path -> hash of its JPEG at quality 50 (the command line's default).
const std::map<std::string, uint64_t> kSqueezed = {
    {"files/bmp/Info_1_Bit_Top_Down.bmp", 0x7184354528b27d45ull},
    {"files/bmp/V5_A8_R8_G8_B8_Rgb.bmp", 0x9336c0944a230162ull},
    {"files/bmp/hopper_rle8_grayscale.bmp", 0x456a70997f08015bull},
    {"files/bmp/pal1.bmp", 0xe01817bede722be0ull},
    {"files/bmp/pal1bg.bmp", 0x1889135f7d199134ull},
    {"files/bmp/pal1p1.bmp", 0x032d319ffd498e9eull},
    {"files/bmp/pal1wb.bmp", 0xe01817bede722be0ull},
    {"files/bmp/pal2.bmp", 0xe9edb0c775a49f4aull},
    {"files/bmp/pal4.bmp", 0x5a7e71a7ba205f62ull},
    {"files/bmp/pal4rle.bmp", 0x5a7e71a7ba205f62ull},
    {"files/bmp/pal4rletrns.bmp", 0x6239bf2936f3b3c4ull},
    {"files/bmp/pal8-0.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8nonsquare.bmp", 0xaaad8cb80e8e3569ull},
    {"files/bmp/pal8offs.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8os2.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8os2sp.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8os2v2-16.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8os2v2.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8oversizepal.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8rle.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8rletrns.bmp", 0xd7e57d760f2403aaull},
    {"files/bmp/pal8topdown.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8v4.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8v5.bmp", 0x22ff1877b0bb6a5cull},
    {"files/bmp/pal8w124.bmp", 0x22573603ba3c81cbull},
    {"files/bmp/pal8w125.bmp", 0x86e81dffcb925c55ull},
    {"files/bmp/pal8w126.bmp", 0x7e82061ab96c93f0ull},
    {"files/bmp/rgb16-231.bmp", 0x3baee7550b708bc0ull},
    {"files/bmp/rgb16-565.bmp", 0x201a8be2430bdf69ull},
    {"files/bmp/rgb16-565pal.bmp", 0x201a8be2430bdf69ull},
    {"files/bmp/rgb16.bmp", 0xb0aa7c85a6f9d187ull},
    {"files/bmp/rgb24.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb24jpeg.bmp", 0x3ff9ac1761f76c62ull},
    {"files/bmp/rgb24largepal.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb24lprof.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb24pal.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb24png.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb24prof.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb32-111110.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb32.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb32bf-xbgr.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb32bf.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb32fakealpha.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgb32h52.bmp", 0x4a6723e344de739eull},
    {"files/bmp/rgba16-4444.bmp", 0x2927231e91a639edull},
    {"files/bmp/rgba32.bmp", 0x52a377d96b6a9cefull},
    {"files/bmp/rgba32abf.bmp", 0x52a377d96b6a9cefull},
    {"files/bmp/rgba32h56.bmp", 0x52a377d96b6a9cefull},
    {"files/bmp/yellow_rose-small.bmp", 0x41fcaf1d611e63ffull},
    {"files/cel/CRSHAIR.cel", 0x3a1bcf6364468d8eull},
    {"files/cel/ZIN.cel", 0xff5ff7cec30fdddeull},
    {"files/dib/clipboard.dib", 0x0ddc5950da2ecfe1ull},
    {"files/ico/black_and_white.ico", 0x1b58866481cf058full},
    {"files/ico/bmp-24bpp-mask.ico", 0x38ce217b3de5e5bdull},
    {"files/ico/bmp-32bpp-alpha.ico", 0x38ce217b3de5e5bdull},
    {"files/ico/favicon.ico", 0xa5d248a1285ca5a9ull},
    {"files/ico/multiple_entries_with_different_bit_depth.ico", 0xa0f077372bfa2a45ull},
    {"files/ico/png-32bpp-alpha.ico", 0x38ce217b3de5e5bdull},
    {"files/ico/python.ico", 0x1120a3a5c4320b7dull},
    {"files/ico/smile.ico", 0x1b4a19f882c3689dull},
    {"files/jpeg/peacock.progressive.jpeg", 0x26ac1ce52db0fbc5ull},
    {"files/jpeg/peacock.s-weird.jpeg", 0x08c1d5092ce904f4ull},
    {"files/jpeg/peacock.s1x1-444.jpeg", 0x1a2ed52e09e75015ull},
    {"files/jpeg/peacock.s2x1-422.jpeg", 0xa044a70d8aedfa95ull},
    {"files/jpg/5dhtsegments.jpg", 0x5f93e3e7f0ee0932ull},
    {"files/jpg/cmyk-sample.jpg", 0x53dcae25b04a413aull},
    {"files/jpg/dnl-marker.jpg", 0xee09eed2cbb642fdull},
    {"files/jpg/exif-jfif-app13-app14ycck-3channel.jpg", 0x938156c17ba62745ull},
    {"files/jpg/hopper_16bit_qtables.jpg", 0x41db54e64fd24452ull},
    {"files/jpg/hopper_gray.jpg", 0x62fbbeeb5a0064f2ull},
    {"files/jpg/hopper_orientation_6.jpg", 0xd57a949374efe5e9ull},
    {"files/jpg/junk_jpeg_header.jpg", 0xfbac0875636bc145ull},
    {"files/jpg/pil_sample_cmyk.jpg", 0x0a81cbb8cf899312ull},
    {"files/jpg/rgb.jpg", 0xff38e31a76e17672ull},
    {"files/jpg/test.jpg", 0xc33992ace4503b0full},
    {"files/jpg/testimgari.jpg", 0xaac7b215d3c47aa3ull},
    {"files/jpg/testimgint.jpg", 0xaac7b215d3c47aa3ull},
    {"files/jpg/testorig.jpg", 0x3e1d2f473118b2afull},
    {"files/pbm/bw-ascii.pbm", 0x3b1bf8438ac1cc8full},
    {"files/pbm/bw-binary.pbm", 0xfe04cf381ab2dfebull},
    {"files/pbm/j.pbm", 0xc3cb109cc3771c01ull},
    {"files/pcd/hopper.pcd", 0xf91e4d5afd8cc09dull},
    {"files/pgm/feep.pgm", 0x4e4fcf1eabf27031ull},
    {"files/pgm/feep16.pgm", 0xff200be5eeb4faaaull},
    {"files/pgm/grey-ascii.pgm", 0xdbe113a0f94d745dull},
    {"files/pgm/grey-binary.pgm", 0x953119ef37d32cb2ull},
    {"files/pgm/hopper_16bit.pgm", 0xc68a479df659202cull},
    {"files/png/basn0g01.png", 0x84af58af7fa4b5d8ull},
    {"files/png/basn0g02.png", 0x8eb5e5041518a2cbull},
    {"files/png/basn0g04.png", 0xfce7658f11094038ull},
    {"files/png/basn0g08.png", 0xbbe7578113d36207ull},
    {"files/png/basn0g16.png", 0x762e1fd0b5faefebull},
    {"files/png/basn2c08.png", 0xa556bd9e7ca70d52ull},
    {"files/png/basn2c16.png", 0x258277392ce8aee0ull},
    {"files/png/basn3p01.png", 0x4f437cadacb255cfull},
    {"files/png/basn3p02.png", 0x2cc7177290c0d7cfull},
    {"files/png/basn3p04.png", 0x3cf81d594e004319ull},
    {"files/png/basn3p08.png", 0x2ac38cc690134ea3ull},
    {"files/png/basn4a08.png", 0x755fa4654d446b6dull},
    {"files/png/basn4a16.png", 0xa144b2247f0c3227ull},
    {"files/png/basn6a08.png", 0x8cfa371075b6b3f8ull},
    {"files/png/basn6a16.png", 0x26ea21c0411e0a04ull},
    {"files/png/delay.png", 0xb97de202ab7ff191ull},
    {"files/png/ftbbn0g01.png", 0xde533fa5c4998570ull},
    {"files/png/ftbbn2c16.png", 0x461beebb6e90a22dull},
    {"files/png/ftbbn3p08.png", 0x01f7e98d850b87b3ull},
    {"files/png/ftbgn3p08.png", 0x01f7e98d850b87b3ull},
    {"files/png/ftbrn2c08.png", 0x461beebb6e90a22dull},
    {"files/png/ftbwn0g16.png", 0x484d54a048cc868bull},
    {"files/png/ftbyn3p08.png", 0x01f7e98d850b87b3ull},
    {"files/png/ftp0n0g08.png", 0x277d677d6c7691d3ull},
    {"files/png/ftp0n2c08.png", 0x811f9ed1f2f2d9e2ull},
    {"files/png/ftp0n3p08.png", 0x3163bc27815a5c31ull},
    {"files/png/ftp1n3p08.png", 0x01f7e98d850b87b3ull},
    {"files/png/gray-alpha-16-linear.png", 0xbe3d2454e6922407ull},
    {"files/png/ibasn0g01.png", 0x84af58af7fa4b5d8ull},
    {"files/png/ibasn0g08.png", 0x303bc12e61352707ull},
    {"files/png/ibasn2c16.png", 0x9e522510beeb4cbaull},
    {"files/png/ibasn3p02.png", 0x2cc7177290c0d7cfull},
    {"files/png/ibasn3p08.png", 0xf78e970587524315ull},
    {"files/png/ibasn4a08.png", 0x755fa4654d446b6dull},
    {"files/png/ibasn6a16.png", 0x53829d2506807595ull},
    {"files/png/iftbbn0g04.png", 0x38ce217b3de5e5bdull},
    {"files/png/oi9n2c16.png", 0x258277392ce8aee0ull},
    {"files/png/palette-8-sRGB-tRNS.png", 0x0e0a5e02514de878ull},
    {"files/png/s01i3p01.png", 0x460de715ea596069ull},
    {"files/png/s35n3p04.png", 0xea88ebc6682fc1a8ull},
    {"files/png/z09n2c08.png", 0xbf098cb4a1dedf6bull},
    {"files/ppm/colors.ppm", 0x9c783d4831e2c988ull},
    {"files/ppm/hippopotamus.ppm", 0x08404baa56911cd5ull},
    {"files/ppm/rgb-3c-16b.ppm", 0x45181a52501d1185ull},
    {"files/ppm/rgb-ascii.ppm", 0xe059b4f87cb90b6aull},
    {"files/rla/rlacrop.rla", 0xbe28ee2d5009ec5eull},
    {"files/rle/blauesglas_4.rle", 0xa6dd5787d89590d1ull},
    {"files/rle/blauesglas_8.rle", 0x5921f68b79c0933full},
    {"files/tga/200x32_l_bl_raw.tga", 0x2a729f7539a30662ull},
    {"files/tga/200x32_l_tl_rle.tga", 0x2a729f7539a30662ull},
    {"files/tga/200x32_la_bl_rle.tga", 0x4c940a42286be217ull},
    {"files/tga/200x32_la_tl_raw.tga", 0x4c940a42286be217ull},
    {"files/tga/200x32_p_bl_raw.tga", 0xccf27fde1ef44bfaull},
    {"files/tga/200x32_p_tl_rle.tga", 0xccf27fde1ef44bfaull},
    {"files/tga/200x32_rgb_bl_raw.tga", 0x95ca5c394f556f9eull},
    {"files/tga/200x32_rgb_bl_rle.tga", 0x95ca5c394f556f9eull},
    {"files/tga/200x32_rgb_tl_rle.tga", 0x95ca5c394f556f9eull},
    {"files/tga/200x32_rgba_bl_raw.tga", 0xe6aa8b10bf1fbb98ull},
    {"files/tga/200x32_rgba_tl_rle.tga", 0xe6aa8b10bf1fbb98ull},
    {"files/tga/b5-cmap.tga", 0xd1f533ce2af1934eull},
    {"files/tga/bwa.tga", 0xdbd2350234549715ull},
    {"files/tga/cbw8.tga", 0x955f54e146696cf4ull},
    {"files/tga/cmap_offset.tga", 0x6d9cf7c488197cffull},
    {"files/tga/colormapped.tga", 0x83c960806c6e2035ull},
    {"files/tga/cross_scan_line.tga", 0xacba90a1981bf102ull},
    {"files/tga/ctc24.tga", 0x6316c3372630b2c2ull},
    {"files/tga/p_16.tga", 0x6316c3372630b2c2ull},
    {"files/tga/rgb32rle_top_right.tga", 0x0bf431ac81f1990eull},
    {"files/tga/rgba16.tga", 0xa30d79550b64f2efull},
    {"files/tga/tga_id_field.tga", 0x7e7c50ea9ddc80dfull},
    {"files/tga/ucm8.tga", 0x6316c3372630b2c2ull},
    {"files/tga/utc16.tga", 0x6316c3372630b2c2ull},
    {"bad/bmp/badbitssize.bmp", 0xe01817bede722be0ull},
    {"bad/bmp/baddens1.bmp", 0xe01817bede722be0ull},
    {"bad/bmp/baddens2.bmp", 0xe01817bede722be0ull},
    {"bad/bmp/badfilesize.bmp", 0xe01817bede722be0ull},
    {"bad/bmp/badpalettesize.bmp", 0x22ff1877b0bb6a5cull},
    {"bad/bmp/badplanes.bmp", 0xe01817bede722be0ull},
    {"bad/bmp/badrle.bmp", 0xabe2d1f5b3eae11full},
    {"bad/bmp/pal8badindex.bmp", 0x7e9f447307e20aefull},
    {"bad/bmp/rletopdown.bmp", 0x22ff1877b0bb6a5cull},
    {"bad/ico/Bad_smile-incorrect-image-length.ico", 0x1b4a19f882c3689dull},
    {"bad/jpeg/peacock.default.truncated.jpeg", 0x7f7ba4029fa1f945ull},
    {"bad/jpg/truncated_jpeg.jpg", 0x4d409ecd4a5b9f3cull},
    {"bad/tga/colormap-image-without-colormap.tga", 0x39e9bdb59f60a183ull},
    {"bad/tga/cross_scan_line_truncated.tga", 0xa134ccccc4260d6bull},
};

// Walks the files and bad parts of the corpus, squeezes every regular file, and hashes the JPEG
// bytes that the display picture ends up holding. Each hash is checked against kSqueezed. It then
// checks that every table entry was actually met, so both changed outputs and vanished files show
// up.
TEST(SqueezeHashes, CorpusOutputsAreUnchanged) {
  // An empty path means no corpus could be found. The test is then skipped rather than failed.
  const fs::path corpus = test::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "corpus not found";
  // Registration runs once, before the loop, so every SqueezeFile call below sees the same set of
  // formats.
  register_all_formats();
  // Only the presence of the variable counts. Any value, even 0 or an empty string, turns printing
  // on.
  const bool print = std::getenv("KELPRIX_PRINT_SQUEEZE_HASHES") != nullptr;
  // Counts only files that loaded and had a table entry. This count is what the final check
  // compares against the table's size.
  size_t compared = 0;
  // The part name becomes the first component of each key, matching the table's files/ and bad/
  // prefixes.
  for (const char* part : {"files", "bad"}) {
    std::vector<fs::path> files;
    // The walk is recursive into subfolders. Only regular files are kept, so directories and other
    // entries never reach SqueezeFile.
    for (const auto& entry : fs::recursive_directory_iterator(corpus / part))
      if (entry.is_regular_file()) files.push_back(entry.path());
    // The directory iteration order is unspecified. Sorting makes both the order of checks and the
    // printed table stable from run to run.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      // The key must take the same form as the table's keys, such as files/png/basn0g01.png, or
      // the lookup below misses and the file is only reported.
      const std::string rel = std::string(part) + "/" + test::CorpusRel(file);
      // Both pictures are fresh for each file, so nothing loaded for one file can leak into the
      // next file's output.
      TPicture held, display;
      try {
        // Quality 50 must match the quality the table was taken at. Any other value would change
        // every hash.
        SqueezeFile(file, held, &display, 50);
      } catch (const std::exception&) {
        // A file that throws is skipped entirely: it is not printed, not looked up and not
        // counted. A table file that stops loading therefore shows up only through the count check
        // at the end.
        continue;
      }
      // The display picture must hold a TJPEGImage. Anything else makes the cast yield null, and
      // the assert then stops the whole test, since there are no bytes to hash.
      const auto* jpeg = dynamic_cast<const TJPEGImage*>(display.Graphic());
      ASSERT_NE(jpeg, nullptr) << rel;
      // The hash covers the JPEG's encoded bytes and their count, so a change of a single byte or
      // of the length changes the value.
      const uint64_t hash = Hash(jpeg->Data());
      // The line is printed before the lookup, so files missing from the table appear too. Each
      // line has the exact form of a table line, with the hash padded to 16 hex digits, so the
      // output can be pasted over the table.
      if (print) std::printf("    {\"%s\", 0x%016llxull},\n", rel.c_str(), static_cast<unsigned long long>(hash));
      const auto it = kSqueezed.find(rel);
      // A file that loads but has no entry is reported on standard output, not failed, and it is
      // left out of the count.
      if (it == kSqueezed.end()) {
        std::printf("not in the table: %s\n", rel.c_str());
        // Skipping here keeps unknown files from reaching the comparison and from raising the
        // count.
        continue;
      }
      // The count rises before the comparison, so a file whose hash changed still counts as met.
      // It fails only through the expectation below.
      ++compared;
      // EXPECT rather than ASSERT lets the loop go on, so one run lists every file whose output
      // changed.
      EXPECT_EQ(hash, it->second) << rel;
    }
  }
  // Each table key can be met at most once, because every file is visited once and map keys are
  // unique. So the count equals the table's size only when every entry was found and loaded. For
  // example, if one table file is deleted from the corpus, the count ends one short.
  EXPECT_EQ(compared, kSqueezed.size()) << "files of the table that no longer load, or are gone";
}

}  // namespace
}  // namespace kelprix
