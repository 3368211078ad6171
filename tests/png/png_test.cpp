// The PNG codec on small files written here byte by byte: chunk framing and
// order, the failures with their texts, every colour type and depth in both
// interlace methods, the row filters, gamma, and the three drawing paths.
#include <gtest/gtest.h>

#include <random>

#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "png/png_test_util.h"
#include "png/pngcodec.h"
#include "png/pngfilter_p.h"

namespace kelprix {
namespace {

using namespace pngtest;

// A 2 x 2 RGB picture: red, green / blue, white.
TBytes SmallRgb(const TBytes& before = {}) {
  const TBytes raw = {0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255};
  return File(2, 2, 8, 2, raw, before);
}

std::string LoadError(const TBytes& bytes) {
  TPNGObject png;
  try {
    Load(png, bytes);
  } catch (const Exception& e) {
    return e.what();
  }
  return "loaded";
}

TBytes Plte(std::initializer_list<uint8_t> rgb) { return Chunk("PLTE", TBytes(rgb)); }

TEST(PngChunks, FailuresCarryTheirTexts) {
  const TBytes good = SmallRgb();
  const TBytes idat = Chunk("IDAT", Deflate({0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6}));
  TBytes badZlib = Deflate({0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6});
  badZlib[2] ^= 0xFF;
  // The IDAT of `good` cut after half its data, then IEND.
  const TBytes compressed = Deflate({0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6});
  const TBytes half(compressed.begin(), compressed.begin() + 4);
  const std::string zlibData = std::string(msg::kPngZlibError) + "data error (-3)";
  struct {
    const char* what;
    TBytes file;
    std::string message;
  } cases[] = {
      {"only the signature", Signature(), msg::kPngUnexpectedEnd},
      {"no signature", TBytes(good.begin() + 1, good.end()), msg::kPngInvalidFileHeader},
      {"gAMA before IHDR", Concat({Signature(), Chunk("gAMA", {0, 1, 0x86, 0xA0}), Ihdr(2, 2, 8, 2), idat}),
       msg::kPngIHDRNotFirst},
      {"unknown critical chunk", SmallRgb(Chunk("XYZW", {1, 2})), msg::kPngUnknownCriticalChunk},
      {"IHDR of 12 bytes", Concat({Signature(), Chunk("IHDR", TBytes(12, 1)), idat}), msg::kPngInvalidIHDR},
      {"width 65536", Concat({Signature(), Ihdr(65536, 1, 8, 2), idat}), msg::kPngSizeExceeds},
      {"width with the top bit set", Concat({Signature(), Ihdr(0x80000001u, 1, 8, 2), idat}), msg::kPngSizeExceeds},
      {"compression 1", Concat({Signature(), Ihdr(2, 2, 8, 2, 0, 1), idat}), msg::kPngUnknownCompression},
      {"interlace 2", Concat({Signature(), Ihdr(2, 2, 8, 2, 2), idat}), msg::kPngUnknownInterlace},
      {"zero width", Concat({Signature(), Ihdr(0, 2, 8, 2), idat}), msg::kPngInvalidIHDR},
      {"colour type 1", Concat({Signature(), Ihdr(2, 2, 8, 1), idat}), msg::kPngInvalidIHDR},
      {"RGB of depth 4", Concat({Signature(), Ihdr(2, 2, 4, 2), idat}), msg::kPngInvalidIHDR},
      {"palette of depth 16", Concat({Signature(), Ihdr(2, 2, 16, 3), idat}), msg::kPngInvalidIHDR},
      {"PLTE of 771 bytes", SmallRgb(Chunk("PLTE", TBytes(771, 0))), msg::kPngInvalidPalette},
      {"PLTE of 767 bytes", SmallRgb(Chunk("PLTE", TBytes(767, 0))), msg::kPngInvalidPalette},
      {"tRNS of 257 bytes", SmallRgb(Chunk("tRNS", TBytes(257, 0))), msg::kPngInvalidPalette},
      {"palette picture without PLTE", File(2, 2, 8, 3, {0, 0, 0, 0, 0, 0}), msg::kPngInvalidPalette},
      {"no IDAT", Concat({Signature(), Ihdr(2, 2, 8, 2), Chunk("IEND", {})}), msg::kPngNoImageData},
      {"bad CRC", Concat({Signature(), Ihdr(2, 2, 8, 2), Chunk("IDAT", compressed, true), Chunk("IEND", {})}),
       msg::kPngInvalidCRC},
      {"image data ends at IEND", Concat({Signature(), Ihdr(2, 2, 8, 2), Chunk("IDAT", half), Chunk("IEND", {})}),
       msg::kPngMissingMultipleIDAT},
      {"corrupt deflate data", Concat({Signature(), Ihdr(2, 2, 8, 2), Chunk("IDAT", badZlib), Chunk("IEND", {})}),
       zlibData},
      {"chunk length 2^31", Concat({Signature(), Ihdr(2, 2, 8, 2), TBytes{0x80, 0, 0, 0, 't', 'E', 'X', 't'}}),
       msg::kPngUnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadError(c.file), c.message);
  }
}

TEST(PngChunks, AcceptedLimits) {
  struct {
    const char* what;
    TBytes file;
  } cases[] = {
      {"width 65535", File(65535, 1, 1, 0, TBytes(1 + 8192, 0))},
      {"PLTE of 256 entries", SmallRgb(Chunk("PLTE", TBytes(768, 0)))},
      {"tRNS of 256 bytes",
       File(1, 1, 8, 3, {0, 0}, Concat({Chunk("PLTE", TBytes(768, 0)), Chunk("tRNS", TBytes(256, 0))}))},
      {"cHRM with a wrong CRC", SmallRgb(Chunk("cHRM", TBytes(32, 0), true))},
      {"data after IEND", Concat({SmallRgb(), TBytes{1, 2, 3}})},
      {"empty IDAT chunks inside the sequence",
       Concat({Signature(), Ihdr(2, 2, 8, 2), Chunk("IDAT", {}),
               Chunk("IDAT", Deflate({0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6})), Chunk("IDAT", {}),
               Chunk("IEND", {})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadError(c.file), "loaded");
  }
}

TEST(PngChunks, EveryTruncationFailsCleanly) {
  const TBytes good = File(5, 3, 8, 6, TBytes(3 * 21, 7), Chunk("tEXt", {'a', 0, 'b', 'c'}));
  for (size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(LoadError(TBytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut))),
              cut < 8 ? msg::kPngInvalidFileHeader : msg::kPngUnexpectedEnd);
  }
}

TEST(PngChunks, ListKeepsUnknownAncillaryChunksAndSkipsCHRM) {
  TPNGObject png;
  Load(png, SmallRgb(Concat({Chunk("bKGD", {0, 1, 0, 2, 0, 3}), Chunk("cHRM", TBytes(32, 0))})));
  ASSERT_EQ(png.Chunks().Count(), 4u);
  const char* types[] = {"IHDR", "bKGD", "IDAT", "IEND"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::string(png.Chunks().Item(i)->ChunkType().data(), 4), types[i]);
  const TChunk& bkgd = *png.Chunks().Item(1);
  EXPECT_EQ(typeid(bkgd), typeid(TChunk));
  EXPECT_EQ(bkgd.PayloadSize(), 6u);
  EXPECT_EQ(png.Chunks().Item(4), nullptr);
}

TEST(PngChunks, AFailedLoadKeepsTheChunksReadSoFar) {
  TPNGObject png;
  EXPECT_THROW(Load(png, SmallRgb(Chunk("XYZW", {}))), EPNGUnknownCriticalChunk);
  EXPECT_EQ(png.Chunks().Count(), 2u);  // IHDR and the failing chunk
  EXPECT_FALSE(png.Empty());
  Load(png, SmallRgb());
  EXPECT_EQ(png.Chunks().Count(), 3u);
}

TEST(PngChunks, ChunkCountIsCapped) {
  TBytes many;
  const TBytes text = Chunk("tEXt", {'k', 0, 'v'});
  for (size_t i = 0; i < TPNGObject::kMaxChunks; ++i) many.insert(many.end(), text.begin(), text.end());
  EXPECT_EQ(LoadError(SmallRgb(many)), Format(msg::kPngTooManyChunks, static_cast<unsigned>(TPNGObject::kMaxChunks)));
}

TEST(PngChunks, PaletteTransparencyDecidesColorKeyOrAlpha) {
  struct {
    TBytes trns;
    bool colorKey;
    TTransparencyKind kind;
  } cases[] = {
      {{255, 0, 255}, true, TTransparencyKind::tkColorKey},
      {{0, 0}, false, TTransparencyKind::tkAlpha},
      {{128}, true, TTransparencyKind::tkColorKey},
      {{0, 128}, false, TTransparencyKind::tkAlpha},
  };
  for (const auto& c : cases) {
    TPNGObject png;
    Load(png, File(1, 1, 8, 3, {0, 0}, Concat({Plte({1, 2, 3, 4, 5, 6, 7, 8, 9}), Chunk("tRNS", c.trns)})));
    EXPECT_EQ(png.Chunks().FirstOfClass<TChunktRNS>()->IsColorKey(), c.colorKey);
    EXPECT_EQ(png.TransparencyKind(), c.kind);
    EXPECT_TRUE(png.Transparent());
  }
}

TEST(PngChunks, GammaMap) {
  struct {
    uint32_t gamma;
    int at64, at128;
  } cases[] = {{45455, 64, 128}, {100000, 136, 186}, {0, 64, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gamma);
    TPNGObject png;
    TBytes g;
    Put32(g, c.gamma);
    Load(png, SmallRgb(Chunk("gAMA", g)));
    EXPECT_EQ(png.GammaMap()[64], c.at64);
    EXPECT_EQ(png.GammaMap()[128], c.at128);
  }
}

// Told that a colour profile supersedes the gamma, the codec leaves out the
// gAMA of a file whose iCCP comes before the palette and the image data, in
// either order with the gAMA, and says so when the gamma would have changed
// samples. Untold, or without such an iCCP, the gamma applies as always.
TEST(PngChunks, AProfileSupersedesTheGammaWhenAsked) {
  TBytes g18, g22;
  Put32(g18, 55556);  // gamma 1/1.8: the map moves samples
  Put32(g22, 45455);  // gamma 1/2.2: the map is the identity
  TBytes iccp = {'x', 0, 0};
  const TBytes packed = Deflate({1, 2, 3});
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  const TBytes gama = Chunk("gAMA", g18), profile = Chunk("iCCP", iccp), plte = Plte({64, 128, 200, 10, 20, 30});
  const TBytes rgbRaw = {0, 64, 128, 200, 10, 20, 30}, paletteRaw = {0, 0, 1};
  const struct {
    const char* name;
    bool palette;
    TBytes before;
    bool supersedes;
    bool gammaApplies;
    bool leftOut;
  } cases[] = {
      {"gAMA, iCCP", false, Concat({gama, profile}), true, false, true},
      {"iCCP, gAMA", false, Concat({profile, gama}), true, false, true},
      {"gAMA, iCCP, not asked", false, Concat({gama, profile}), false, true, false},
      {"gAMA alone", false, gama, true, true, false},
      {"identity gAMA, iCCP", false, Concat({Chunk("gAMA", g22), profile}), true, false, false},
      {"palette: gAMA, iCCP, PLTE", true, Concat({gama, profile, plte}), true, false, true},
      {"palette: gAMA, PLTE, iCCP (too late)", true, Concat({gama, plte, profile}), true, true, false},
  };
  const std::vector<uint8_t> map = GammaMapFor(55556);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPNGObject png;
    png.SetProfileSupersedesGamma(c.supersedes);
    Load(png, c.palette ? File(2, 1, 8, 3, paletteRaw, c.before) : File(2, 1, 8, 2, rgbRaw, c.before));
    EXPECT_EQ(png.GammaLeftOut(), c.leftOut);
    const TBitmap drawn = Draw(png);
    const uint8_t stored[6] = {200, 128, 64, 30, 20, 10};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(drawn.ScanLine(0)[i], c.gammaApplies ? map[stored[i]] : stored[i]) << i;
    // The next load starts afresh.
    Load(png, File(2, 1, 8, 2, rgbRaw));
    EXPECT_FALSE(png.GammaLeftOut());
    EXPECT_EQ(png.GammaMap()[64], 64);
  }
}

TEST(PngChunks, TextAndMetadataChunks) {
  std::string longText(3000, 'x');
  for (size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char>('a' + i * 7 % 26);
  TBytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  const TBytes packed = Deflate(TBytes(longText.begin(), longText.end()));
  ztxt.insert(ztxt.end(), packed.begin(), packed.end());
  // A text bomb: 2 MB of zeros inflates past the cap and is dropped.
  TBytes bomb = {'B', 0, 0};
  const TBytes zeros = Deflate(TBytes(size_t{2} << 20, 0));
  bomb.insert(bomb.end(), zeros.begin(), zeros.end());
  TPNGObject png;
  Load(png, SmallRgb(Concat({Chunk("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'H', 'i'}), Chunk("zTXt", ztxt),
                             Chunk("zTXt", bomb), Chunk("tIME", {0x07, 0xEA, 12, 16, 7, 30, 5}),
                             Chunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1})})));
  const auto& chunks = png.Chunks();
  const auto* text = dynamic_cast<const TChunktEXt*>(chunks.Item(1));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Keyword, "Title");
  EXPECT_EQ(text->Text, "Hi");
  const auto* z = dynamic_cast<const TChunkzTXt*>(chunks.Item(2));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->Keyword, "Comment");
  EXPECT_EQ(z->Text, longText);
  const auto* bombed = dynamic_cast<const TChunkzTXt*>(chunks.Item(3));
  ASSERT_NE(bombed, nullptr);
  EXPECT_EQ(bombed->Keyword, "B");
  EXPECT_TRUE(bombed->Text.empty());
  const auto* time = chunks.FirstOfClass<TChunktIME>();
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->Year, 2026);
  EXPECT_EQ(time->Second, 5);
  const auto* phys = chunks.FirstOfClass<TChunkpHYs>();
  ASSERT_NE(phys, nullptr);
  EXPECT_EQ(phys->PixelsPerUnitX, 2835u);
  EXPECT_EQ(phys->UnitSpecifier, 1);
}

TEST(PngFilters, PaethPredictor) {
  EXPECT_EQ(png::PaethPredict(7, 7, 7), 7);
  EXPECT_EQ(png::PaethPredict(10, 20, 10), 20);  // pa = 10, pb = 0: above
  EXPECT_EQ(png::PaethPredict(20, 10, 10), 20);  // pa = 0: left
  EXPECT_EQ(png::PaethPredict(10, 20, 30), 10);
}

// The per-pixel-size loops, and the vector loops at every instruction set
// this processor runs, against the byte-by-byte definition, for every filter
// type (5 and 7 are not defined: the row stays as it is). Rows end inside a
// vector step and inside a pixel; the bytes after a row stay untouched.
TEST(PngFilters, FastLoopsMatchTheDefinition) {
  std::mt19937 rng(7);
  std::vector<png::TSimd> levels = {png::TSimd::sPlain};
  for (png::TSimd level : {png::TSimd::sSSE2, png::TSimd::sSSSE3, png::TSimd::sAVX2})
    if (png::BestSimd() >= level) levels.push_back(level);
  for (unsigned bpp : {1u, 2u, 3u, 4u, 6u, 8u})
    for (uint8_t type = 0; type <= 7; ++type)
      for (size_t n : {size_t{1}, size_t{5}, size_t{48}, size_t{301}, size_t{1021}})
        for (const png::TSimd level : levels) {
          SCOPED_TRACE(testing::Message()
                       << "bpp " << bpp << " type " << int(type) << " n " << n << " level " << int(level));
          TBytes row(n + 8), prev(n + 8);
          for (auto& b : row) b = static_cast<uint8_t>(rng());
          for (auto& b : prev) b = static_cast<uint8_t>(rng());
          TBytes plain = row;
          if (level == png::TSimd::sPlain || !png::UnfilterRowSimd(level, type, row.data(), prev.data(), n, bpp))
            png::UnfilterRow(type, row.data(), prev.data(), n, bpp);
          png::UnfilterRowPlain(type, plain.data(), prev.data(), n, bpp);
          EXPECT_EQ(row, plain);
        }
}

// Random pictures of every colour type and depth, sequential and interlaced,
// in several sizes (1 x 1 has pixels in pass 1 only; 5 wide has pass rows of
// 1, 1, 2, 1, 3, 2 and 5 pixels): what we draw must be what the rules give for
// libpng's reading of the same bytes.
TEST(PngDecode, EveryColorTypeAndDepthInBothInterlaceMethods) {
  struct TType {
    uint8_t ct;
    std::vector<uint8_t> depths;
  } types[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  const uint32_t sizes[][2] = {{1, 1}, {5, 3}, {17, 9}, {33, 2}};
  std::mt19937 rng(11);
  for (const TType& t : types)
    for (uint8_t depth : t.depths)
      for (const auto& size : sizes)
        for (uint8_t interlace : {0, 1})
          for (bool withGamma : {false, true}) {
            const uint32_t w = size[0], h = size[1];
            SCOPED_TRACE(testing::Message() << "type " << int(t.ct) << " depth " << int(depth) << " " << w << "x" << h
                                            << " interlace " << int(interlace) << " gamma " << withGamma);
            std::vector<uint16_t> samples(size_t{w} * h * Channels(t.ct));
            for (auto& s : samples) s = static_cast<uint16_t>(rng() & ((1u << depth) - 1));
            TBytes before;
            if (withGamma) before = Chunk("gAMA", {0, 1, 0x86, 0xA0});
            if (t.ct == 3) {
              TBytes palette(size_t{3} << depth);
              for (auto& b : palette) b = static_cast<uint8_t>(rng());
              before = Concat({before, Chunk("PLTE", palette)});
            }
            const TBytes file =
                File(w, h, depth, t.ct, RawImage(samples, w, h, t.ct, depth, interlace), before, interlace);
            TPNGObject png;
            Load(png, file);
            const test::TRgbImage rule = RuleRendering(file, withGamma ? 100000 : 0);
            const test::TDiff d = test::Compare(test::ToRgb(Draw(png)), rule, 0);
            ASSERT_TRUE(d.sameSize);
            EXPECT_EQ(d.maxDiff, 0);
          }
}

TEST(PngDecode, ManySmallIdatChunksDecodeLikeOneAndEachCrcCounts) {
  std::vector<uint16_t> samples(20 * 10 * 3);
  std::mt19937 rng(3);
  for (auto& s : samples) s = static_cast<uint16_t>(rng() & 0xFF);
  const TBytes data = Deflate(RawImage(samples, 20, 10, 2, 8, false));
  TBytes split = Concat({Signature(), Ihdr(20, 10, 8, 2)});
  for (size_t i = 0; i < data.size(); i += 7) {
    const TBytes part(data.begin() + static_cast<ptrdiff_t>(i),
                      data.begin() + static_cast<ptrdiff_t>(std::min(data.size(), i + 7)));
    split = Concat({split, Chunk("IDAT", part)});
  }
  const TBytes whole = Concat({Signature(), Ihdr(20, 10, 8, 2), Chunk("IDAT", data), Chunk("IEND", {})});
  split = Concat({split, Chunk("IEND", {})});
  TPNGObject a, b;
  Load(a, whole);
  Load(b, split);
  EXPECT_EQ(test::ToRgb(Draw(a)).rgb, test::ToRgb(Draw(b)).rgb);
  // A wrong CRC on any one of the chunks fails the load.
  const size_t firstIdat = 8 + 25;
  for (size_t k = 0; k < data.size() / 7; ++k) {
    const size_t at = firstIdat + k * 19;  // full chunks only: 12 bytes of framing, 7 of data
    SCOPED_TRACE(at);
    TBytes bad = split;
    bad[at + 8 + 6 + 4 - 1] ^= 1;  // last CRC byte of the chunk starting at `at`
    EXPECT_EQ(LoadError(bad), msg::kPngInvalidCRC);
  }
}

TEST(PngDecode, ImageDataAfterAnotherChunkIsNotDecoded) {
  const TBytes black = Deflate({0, 0, 0, 0});
  const TBytes white = Deflate({0, 255, 255, 255});
  TPNGObject png;
  Load(png, Concat({Signature(), Ihdr(1, 1, 8, 2), Chunk("IDAT", black), Chunk("tEXt", {'a', 0, 'b'}),
                    Chunk("IDAT", white), Chunk("IEND", {})}));
  const TBitmap drawn = Draw(png);
  EXPECT_EQ(drawn.ScanLine(0)[0], 0);
  EXPECT_EQ(png.Chunks().Count(), 4u);
}

TEST(PngDecode, ARepeatedHeaderChangesNothing) {
  const TBytes raw = {0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255};
  TPNGObject once, twice;
  Load(once, File(2, 2, 8, 2, raw));
  Load(twice, File(2, 2, 8, 2, raw, Ihdr(9, 9, 16, 6, 1)));
  EXPECT_EQ(twice.DecodeInterlace(), 0);
  EXPECT_EQ(twice.Width(), 2);
  EXPECT_EQ(test::ToRgb(Draw(twice)).rgb, test::ToRgb(Draw(once)).rgb);
}

TEST(PngDecode, ShortImageDataLeavesTheRemainingRowsZero) {
  // Three rows promised, one row's worth in a complete zlib stream.
  TPNGObject png;
  Load(png, File(2, 3, 8, 2, {0, 9, 9, 9, 9, 9, 9}));
  const TBitmap drawn = Draw(png);
  EXPECT_EQ(drawn.ScanLine(0)[0], 9);
  EXPECT_EQ(drawn.ScanLine(1)[0], 0);
  EXPECT_EQ(drawn.ScanLine(2)[5], 0);
}

TEST(PngDecode, RowsInflatedBeforeADataErrorAreKept) {
  // 40 rows of 4 pixels, row y of value y + 1 throughout; the zlib stream
  // stores the first 20 rows in one block, then starts a block of a type
  // that does not exist.
  const uint32_t w = 4, h = 40, stored = 20;
  TBytes raw;
  for (uint32_t y = 0; y < stored; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), w * 3, static_cast<uint8_t>(y + 1));
  }
  const auto n = static_cast<uint16_t>(raw.size());
  // The zlib header, then a stored block that is not the last: its length
  // and the length's complement, low bytes first.
  TBytes zlib = {0x78, 0x01, 0x00};
  for (const uint16_t v : {n, static_cast<uint16_t>(~n)}) {
    zlib.push_back(static_cast<uint8_t>(v));
    zlib.push_back(static_cast<uint8_t>(v >> 8));
  }
  zlib.insert(zlib.end(), raw.begin(), raw.end());
  zlib.push_back(0x06);  // not the last block, type 3
  TPNGObject png;
  EXPECT_THROW(Load(png, Concat({Signature(), Ihdr(w, h, 8, 2), Chunk("IDAT", zlib), Chunk("IEND", {})})),
               EPNGZLIBError);
  const TChunkIHDR& header = png.HeaderChunk();
  for (uint32_t y = 0; y < h; ++y) {
    SCOPED_TRACE(y);
    EXPECT_EQ(header.PixelRow(y)[0], y < stored ? y + 1 : 0xFF);
    EXPECT_EQ(header.PixelRow(y)[w * 3 - 1], y < stored ? y + 1 : 0xFF);
  }
}

TEST(PngDecode, StoredSamplesAndPlanes) {
  // 2-bit gray: value 3 is index 15 of the 16-level ramp (white), 1 is 85.
  TPNGObject gray;
  Load(gray, File(2, 1, 2, 0, {0, 0b11010000}));
  EXPECT_EQ(gray.HeaderChunk().PixelRow(0)[0], 0xF5);
  const TBitmap g = Draw(gray);
  EXPECT_EQ(g.ScanLine(0)[0], 255);
  EXPECT_EQ(g.ScanLine(0)[3], 85);
  // 16-bit RGB: high bytes are the picture, low bytes wait in LowBytes.
  TPNGObject deep;
  Load(deep, File(1, 1, 16, 2, {0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
  const TChunkIHDR& h = deep.HeaderChunk();
  EXPECT_EQ(h.PixelRow(0)[0], 0x9A);
  EXPECT_EQ(h.PixelRow(0)[2], 0x12);
  EXPECT_EQ(h.LowByteRow(0)[0], 0xBC);
  EXPECT_EQ(h.LowByteRow(0)[2], 0x34);
  EXPECT_EQ(h.AlphaRow(0), nullptr);
}

TEST(PngDecode, GammaAfterTheImageDataChangesNothing) {
  TPNGObject png;
  Load(png, Concat({Signature(), Ihdr(1, 1, 8, 2), Chunk("IDAT", Deflate({0, 128, 64, 32})),
                    Chunk("gAMA", {0, 1, 0x86, 0xA0}), Chunk("IEND", {})}));
  const TBitmap drawn = Draw(png);
  const uint8_t* p = drawn.ScanLine(0);
  EXPECT_EQ(p[0], 32);
  EXPECT_EQ(p[1], 64);
  EXPECT_EQ(p[2], 128);
}

TEST(PngDecode, HeaderSizeGoesThroughThePixelBudget) {
  TPixelBudgetScope budget(1000);
  EXPECT_THROW(Load(*std::make_unique<TPNGObject>(), File(100, 100, 8, 2, TBytes(100 * 301, 0))), EPictureTooLarge);
}

// The data of `compressed` in IDAT chunks of `size` bytes.
TBytes SplitIdat(const TBytes& compressed, size_t size) {
  TBytes out;
  for (size_t at = 0; at < compressed.size(); at += size) {
    const auto first = compressed.begin() + static_cast<ptrdiff_t>(at);
    const TBytes part(first, first + static_cast<ptrdiff_t>(std::min(size, compressed.size() - at)));
    const TBytes chunk = Chunk("IDAT", part);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// Decompression bombs: image data that could not fill the header's picture
// even at deflate's largest expansion (1032:1) fails with the unexpected-end
// error before the pixel store is allocated. The budget is below every
// picture here, so an allocation would have failed differently.
TEST(PngDecode, ImageDataThatCannotFillThePictureFailsBeforeAllocating) {
  TPixelBudgetScope budget(1 << 16);
  const TBytes few = Deflate(TBytes(200, 0));
  const TBytes bomb = Concat({Signature(), Ihdr(16000, 16000, 8, 2), Chunk("IDAT", few), Chunk("IEND", {})});
  ASSERT_EQ(bomb.size(), 69u);
  // Needs 768016000 / 1032 bytes, one fewer is present: in the decoded run
  // and more in a later run of IDAT chunks, which is never read.
  const uint64_t least = (uint64_t{16000} * 48001 + 1031) / 1032;
  const TBytes oneShort(static_cast<size_t>(least - 1), 0);
  struct {
    const char* what;
    TBytes file;
    const char* message;
  } cases[] = {
      {"69 bytes claiming 16000 x 16000 RGB", bomb, msg::kPngUnexpectedEnd},
      {"interlaced", Concat({Signature(), Ihdr(16000, 16000, 8, 2, 1), Chunk("IDAT", few), Chunk("IEND", {})}),
       msg::kPngUnexpectedEnd},
      {"1-bit gray 65535 x 65535", Concat({Signature(), Ihdr(65535, 65535, 1, 0), Chunk("IDAT", few)}),
       msg::kPngUnexpectedEnd},
      {"16-bit RGBA over many small IDAT chunks",
       Concat({Signature(), Ihdr(16000, 16000, 16, 6), SplitIdat(Deflate(TBytes(5000, 0)), 3), Chunk("IEND", {})}),
       msg::kPngUnexpectedEnd},
      {"one byte short of the bound",
       Concat({Signature(), Ihdr(16000, 16000, 8, 2), Chunk("IDAT", oneShort), Chunk("IEND", {})}),
       msg::kPngUnexpectedEnd},
      {"the rest after a text chunk",
       Concat({Signature(), Ihdr(16000, 16000, 8, 2), Chunk("IDAT", few), Chunk("tEXt", {'k', 0}),
               Chunk("IDAT", TBytes(static_cast<size_t>(least), 0)), Chunk("IEND", {})}),
       msg::kPngUnexpectedEnd},
      {"IEND before any IDAT", Concat({Signature(), Ihdr(16000, 16000, 8, 2), Chunk("IEND", {})}),
       msg::kPngNoImageData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadError(c.file), c.message);
  }
  // At the bound itself the check passes and the budget speaks.
  const TBytes atBound(static_cast<size_t>(least), 0);
  EXPECT_THROW(Load(*std::make_unique<TPNGObject>(),
                    Concat({Signature(), Ihdr(16000, 16000, 8, 2), Chunk("IDAT", atBound), Chunk("IEND", {})})),
               EPictureTooLarge);
}

// zlib reaches about 1026:1 on these zeros, close to the most any writer gets:
// such data loads, in one IDAT chunk or many, sequential or interlaced.
TEST(PngDecode, MostCompressibleImageDataStillLoads) {
  constexpr uint32_t kSide = 2000;
  // Zero samples behind filter type 0: the raw data is zeros throughout.
  const TBytes sequential(size_t{kSide} * (kSide + 1), 0);
  const TBytes interlaced = RawImage(std::vector<uint16_t>(size_t{kSide} * kSide, 0), kSide, kSide, 0, 8, true);
  struct {
    const char* what;
    TBytes file;
  } cases[] = {
      {"one IDAT", File(kSide, kSide, 8, 0, sequential)},
      {"IDAT chunks of 1000 bytes",
       Concat({Signature(), Ihdr(kSide, kSide, 8, 0), SplitIdat(Deflate(sequential), 1000), Chunk("IEND", {})})},
      {"interlaced", File(kSide, kSide, 8, 0, interlaced, {}, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.file.size(), 4500u);
    TPNGObject png;
    Load(png, c.file);
    EXPECT_EQ(png.Width(), int32_t{kSide});
    EXPECT_EQ(png.HeaderChunk().PixelRow(kSide - 1)[kSide - 1], 0);
  }
}

// Image data that ends after real rows keeps the tolerant reading: the rows
// present load, the rest stay 0.
TEST(PngDecode, DataEndingAfterRealRowsLoadsThem) {
  constexpr int32_t kSide = 256, kRows = kSide / 2;
  const TBitmap picture = test::PatternBitmap(kSide, kSide);
  TBytes raw;
  for (int32_t y = 0; y < kRows; ++y) {
    raw.push_back(0);
    const uint8_t* bgr = picture.ScanLine(y);
    for (int32_t x = 0; x < kSide; ++x) raw.insert(raw.end(), {bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x]});
  }
  TPNGObject png;
  Load(png, File(kSide, kSide, 8, 2, raw));
  const TChunkIHDR& header = png.HeaderChunk();
  for (int32_t y = 0; y < kSide; ++y) {
    SCOPED_TRACE(y);
    const TBytes row(header.PixelRow(static_cast<uint32_t>(y)), header.PixelRow(static_cast<uint32_t>(y)) + 3 * kSide);
    if (y < kRows)
      ASSERT_EQ(row, TBytes(picture.ScanLine(y), picture.ScanLine(y) + 3 * kSide));
    else
      ASSERT_EQ(row, TBytes(3 * kSide, 0));
  }
}

// Sequential rows of type-0 image data given filter type `type(y)` each, as
// an encoder would write them (the filters of the format, forward).
TBytes FilterRows(const TBytes& raw, uint32_t h, size_t bpp, uint8_t (*type)(uint32_t)) {
  const size_t rowBytes = raw.size() / h - 1;
  TBytes out(raw.size());
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* r = &raw[y * (rowBytes + 1) + 1];
    const uint8_t* p = y > 0 ? &raw[(y - 1) * (rowBytes + 1) + 1] : nullptr;
    uint8_t* o = &out[y * (rowBytes + 1)];
    o[0] = type(y);
    for (size_t i = 0; i < rowBytes; ++i) {
      const int a = i >= bpp ? r[i - bpp] : 0, b = p ? p[i] : 0, c = p && i >= bpp ? p[i - bpp] : 0;
      const int predicted = o[0] == 1   ? a
                            : o[0] == 2 ? b
                            : o[0] == 3 ? (a + b) / 2
                            : o[0] == 4 ? png::PaethPredict(a, b, c)
                                        : 0;
      o[i + 1] = static_cast<uint8_t>(r[i] - predicted);
    }
  }
  return out;
}

// Sequential image data inflated whole, into the pixel store's own memory
// where it fits (every padding of the rows, every filter type, widths that
// leave the filtered rows shorter and longer than the store's), in one IDAT
// chunk or many: the same pixels libpng reads, the padding of each stored row
// white. An IDAT chunk after the end of the stream is never read, whatever
// it holds.
TEST(PngDecode, WholeImageDataMatchesLibpngInEveryRowLayout) {
  struct TType {
    uint8_t ct, depth;
  } types[] = {{2, 8}, {3, 8}, {0, 8}, {6, 8}, {2, 16}, {4, 8}, {0, 1}};
  std::mt19937 rng(21);
  for (const TType& t : types)
    for (uint32_t w : {301u, 302u, 303u, 304u})
      for (size_t split : {size_t{0}, size_t{997}}) {
        const uint32_t h = 37;
        SCOPED_TRACE(testing::Message() << "type " << int(t.ct) << " depth " << int(t.depth) << " width " << w
                                        << " split " << split);
        std::vector<uint16_t> samples(size_t{w} * h * Channels(t.ct));
        for (size_t i = 0; i < samples.size(); ++i)
          samples[i] = static_cast<uint16_t>(((i * 7 + i / 97) ^ rng() % 8) & ((1u << t.depth) - 1));
        const size_t bpp = std::max<size_t>(1, Channels(t.ct) * t.depth / 8);
        const TBytes filtered = FilterRows(RawImage(samples, w, h, t.ct, t.depth, false), h, bpp,
                                           [](uint32_t y) { return uint8_t(y % 5); });
        const TBytes before = t.ct == 3 ? Chunk("PLTE", TBytes(768, 0x5A)) : TBytes{};
        const TBytes compressed = Deflate(filtered);
        const TBytes idat = split ? SplitIdat(compressed, split) : Chunk("IDAT", compressed);
        const TBytes head = Concat({Signature(), Ihdr(w, h, t.depth, t.ct), before, idat});
        const TBytes file = Concat({head, Chunk("IEND", {})});
        const TBytes withJunk = Concat({head, Chunk("IDAT", {1, 2, 3}, true), Chunk("IEND", {})});
        const test::TRgbImage rule = RuleRendering(file, 0);
        for (const TBytes* bytes : {&file, &withJunk}) {
          TPNGObject png;
          Load(png, *bytes);
          const test::TDiff d = test::Compare(test::ToRgb(Draw(png)), rule, 0);
          ASSERT_TRUE(d.sameSize);
          EXPECT_EQ(d.maxDiff, 0);
          const TChunkIHDR& header = png.HeaderChunk();
          const size_t used = (size_t{w} * header.StoreBits() + 7) / 8;
          for (uint32_t y = 0; y < h; ++y)
            for (size_t i = used; i < header.Stride(); ++i) ASSERT_EQ(header.PixelRow(y)[i], 0xFF) << y << " " << i;
        }
      }
}

// Image data the whole-buffer inflate does not take is decoded as a stream,
// with the stream's own results: rows past a short stream are 0, decoded
// bytes past the last row are passed over, and a wrong checksum is zlib's
// data error.
TEST(PngDecode, ImageDataTheWholeInflateRefusesKeepsTheStreamingResults) {
  const TBytes rows = {0, 1, 2, 3, 0, 4, 5, 6};  // 1 x 2 RGB
  TBytes longer = rows;
  longer.insert(longer.end(), {0, 7, 8, 9, 0, 1, 1, 1});
  TBytes badAdler = Deflate(rows);
  badAdler.back() ^= 1;
  struct {
    const char* what;
    TBytes file;
    std::string result;
    TBytes firstPixels;  // blue, green, red of both rows
  } cases[] = {
      {"short stream", File(1, 2, 8, 2, TBytes(rows.begin(), rows.begin() + 4)), "loaded", {3, 2, 1, 0, 0, 0}},
      {"longer stream", File(1, 2, 8, 2, longer), "loaded", {3, 2, 1, 6, 5, 4}},
      {"wrong checksum",
       Concat({Signature(), Ihdr(1, 2, 8, 2), Chunk("IDAT", badAdler), Chunk("IEND", {})}),
       std::string(msg::kPngZlibError) + "data error (-3)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadError(c.file), c.result);
    if (c.firstPixels.empty()) continue;
    TPNGObject png;
    Load(png, c.file);
    const TBitmap drawn = Draw(png);
    EXPECT_EQ(TBytes({drawn.ScanLine(0)[0], drawn.ScanLine(0)[1], drawn.ScanLine(0)[2], drawn.ScanLine(1)[0],
                      drawn.ScanLine(1)[1], drawn.ScanLine(1)[2]}),
              c.firstPixels);
  }
}

// A decode that fails leaves no inflated bytes in the pixel store: the rows
// it did not finish are white, padding included, as a new store is.
TEST(PngDecode, AFailedDecodeLeavesTheUnfinishedRowsWhite) {
  const TBytes rows = {1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150,
                       2, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  13,  14,  15};
  TPNGObject png;
  EXPECT_THROW(
      Load(png, Concat({Signature(), Ihdr(5, 2, 8, 2), Chunk("IDAT", Deflate(rows), true), Chunk("IEND", {})})),
      EPngInvalidCRC);
  const TChunkIHDR& header = png.HeaderChunk();
  ASSERT_EQ(header.Stride(), 16u);
  for (uint32_t y = 0; y < 2; ++y) EXPECT_EQ(TBytes(header.PixelRow(y), header.PixelRow(y) + 16), TBytes(16, 0xFF));
}

TEST(PngDraw, AlphaBlendsOverWhatTheTargetHolds) {
  // RGBA 3 x 1: alpha 0, 255, 128 over a white and over a blue target.
  const TBytes file = File(3, 1, 8, 6, {0, 10, 20, 30, 0, 10, 20, 30, 255, 100, 150, 200, 128});
  TPNGObject png;
  Load(png, file);
  EXPECT_EQ(png.TransparencyKind(), TTransparencyKind::tkAlpha);
  const TBitmap overWhite = Draw(png);
  const uint8_t* white = overWhite.ScanLine(0);
  const uint8_t expected[] = {255,
                              255,
                              255,
                              30,
                              20,
                              10,
                              (200 * 128 + 127 * 255 + 255) / 256,
                              (150 * 128 + 127 * 255 + 255) / 256,
                              (100 * 128 + 127 * 255 + 255) / 256};
  EXPECT_EQ(TBytes(white, white + 9), TBytes(std::begin(expected), std::end(expected)));
  const TBitmap overBlue = Draw(png, 0x0000FF);
  const uint8_t* blue = overBlue.ScanLine(0);
  EXPECT_EQ(blue[0], 255);
  EXPECT_EQ(blue[2], 0);
}

// A PNG states its alpha: a picture transparent everywhere draws nothing,
// as every other reader of PNG shows it (white over white), however the
// transparency is stored.
TEST(PngDraw, AlphaZeroEverywhereIsTransparent) {
  struct {
    const char* what;
    TBytes file;
  } cases[] = {
      {"RGBA, every alpha 0", File(2, 1, 8, 6, {0, 10, 20, 30, 0, 40, 50, 60, 0})},
      {"RGBA 16-bit, every alpha 0", File(1, 1, 16, 6, {0, 1, 2, 3, 4, 5, 6, 0, 0})},
      {"gray and alpha, every alpha 0", File(2, 1, 8, 4, {0, 77, 0, 99, 0})},
      {"palette, every entry transparent",
       File(2, 1, 8, 3, {0, 0, 1}, Concat({Plte({1, 2, 3, 4, 5, 6}), Chunk("tRNS", {0, 0})}))},
      {"gray, every pixel the key", File(2, 1, 8, 0, {0, 9, 9}, Chunk("tRNS", {0, 9}))},
      {"RGB, every pixel the key", File(1, 1, 8, 2, {0, 1, 2, 3}, Chunk("tRNS", {0, 1, 0, 2, 0, 3}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPNGObject png;
    Load(png, c.file);
    const TBitmap drawn = Draw(png);
    for (int x = 0; x < drawn.Width(); ++x)
      EXPECT_EQ(TBytes(drawn.ScanLine(0) + 3 * x, drawn.ScanLine(0) + 3 * x + 3), TBytes(3, 255)) << x;
  }
  // One pixel with any alpha: the rest stays transparent, that one shows.
  TPNGObject png;
  Load(png, File(2, 1, 8, 6, {0, 10, 20, 30, 0, 40, 50, 60, 255}));
  EXPECT_EQ(Draw(png).ScanLine(0)[0], 255);
  EXPECT_EQ(Draw(png).ScanLine(0)[3], 60);
}

TEST(PngDraw, KeyedPixelsLeaveTheTarget) {
  struct {
    const char* what;
    TBytes file;
    std::vector<bool> keyed;  // per pixel of the single row
  } cases[] = {
      {"gray 8-bit, key 0: black keyed", File(3, 1, 8, 0, {0, 0, 7, 0}, Chunk("tRNS", {0, 0})), {true, false, true}},
      {"gray 16-bit: all 16 bits compared", File(2, 1, 16, 0, {0, 1, 2, 1, 3}, Chunk("tRNS", {1, 2})), {true, false}},
      {"gray 2-bit, key 3", File(3, 1, 2, 0, {0, 0b11011100}, Chunk("tRNS", {0, 3})), {true, false, true}},
      {"gray 1-bit, key out of range", File(2, 1, 1, 0, {0, 0b01000000}, Chunk("tRNS", {0, 2})), {false, false}},
      {"RGB 8-bit", File(2, 1, 8, 2, {0, 1, 2, 3, 1, 2, 4}, Chunk("tRNS", {0, 1, 0, 2, 0, 3})), {true, false}},
      {"RGB 16-bit",
       File(2, 1, 16, 2, {0, 1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 4}, Chunk("tRNS", {1, 1, 2, 2, 3, 3})),
       {true, false}},
      {"palette, one entry transparent",
       File(3, 1, 8, 3, {0, 0, 1, 2}, Concat({Plte({0, 0, 0, 9, 9, 9, 0, 0, 0}), Chunk("tRNS", {0})})),
       {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPNGObject png;
    Load(png, c.file);
    EXPECT_EQ(png.TransparencyKind(), TTransparencyKind::tkColorKey);
    const TBitmap over = Draw(png, 0x123456);
    for (size_t x = 0; x < c.keyed.size(); ++x) {
      const uint8_t* p = over.ScanLine(0) + x * 3;
      const bool kept = p[0] == 0x56 && p[1] == 0x34 && p[2] == 0x12;
      EXPECT_EQ(kept, c.keyed[x]) << "pixel " << x;
    }
  }
}

TEST(PngDraw, OnePaletteEntryHalfTransparentIsBlended) {
  TPNGObject png;
  Load(png, File(2, 1, 8, 3, {0, 0, 1}, Concat({Plte({0, 0, 0, 200, 200, 200}), Chunk("tRNS", {128})})));
  EXPECT_EQ(png.TransparencyKind(), TTransparencyKind::tkColorKey);
  const TBitmap drawn = Draw(png);
  const uint8_t* p = drawn.ScanLine(0);
  EXPECT_EQ(p[0], (127 * 255 + 255) / 256);
  EXPECT_EQ(p[3], 200);
}

TEST(PngDraw, PaletteAlphaTakesSubBytePixelsFromTheirBits) {
  // 1-bit, width 16, tRNS 0 and 128: pixel 9 is bit 6 of the row's second byte.
  TPNGObject png;
  Load(png, File(16, 1, 1, 3, {0, 0x00, 0x40}, Concat({Plte({10, 10, 10, 250, 250, 250}), Chunk("tRNS", {0, 128})})));
  const TBitmap drawn = Draw(png);
  const uint8_t* p = drawn.ScanLine(0);
  EXPECT_EQ(p[8 * 3], 255);
  EXPECT_EQ(p[9 * 3], (250 * 128 + 127 * 255 + 255) / 256);
}

TEST(PngDraw, AlphaPaletteIndexBeyondThePaletteFails) {
  TPNGObject png;
  Load(png, File(1, 1, 8, 3, {0, 5}, Concat({Plte({1, 1, 1, 2, 2, 2}), Chunk("tRNS", {0, 128})})));
  try {
    Draw(png);
    FAIL();
  } catch (const EPngError& e) {
    EXPECT_STREQ(e.what(), msg::kPngNoSuchPaletteEntry);
  }
}

TEST(PngDraw, OpaquePicturesDrawExactlyAndTransparencyIsReported) {
  TPNGObject rgb, grayAlpha;
  Load(rgb, SmallRgb());
  Load(grayAlpha, File(1, 1, 8, 4, {0, 50, 255}));
  EXPECT_FALSE(rgb.Transparent());
  EXPECT_TRUE(grayAlpha.Transparent());
  const test::TRgbImage drawn = test::ToRgb(Draw(rgb, 0));
  EXPECT_EQ(drawn.rgb, TBytes({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
}

TEST(PngDraw, ScaledDrawingTakesTheNearestSourcePixel) {
  for (const TBytes& file :
       {SmallRgb(), File(2, 2, 8, 6, {0, 1, 2, 3, 255, 4, 5, 6, 255, 0, 7, 8, 9, 255, 1, 2, 3, 255})}) {
    TPNGObject png;
    Load(png, file);
    TBitmap big;
    big.SetSize(4, 4);
    TCanvas(big).StretchDraw(Rect(0, 0, 4, 4), png);
    const TBitmap one = Draw(png);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x)
        EXPECT_EQ(0, std::memcmp(big.ScanLine(y) + x * 3, one.ScanLine(y / 2) + (x / 2) * 3, 3)) << x << "," << y;
  }
}

TEST(PngObject, ChangeSizeKeepsTheTopLeftPart) {
  TPNGObject png;
  Load(png, File(2, 2, 8, 6, {0, 1, 2, 3, 10, 4, 5, 6, 20, 0, 7, 8, 9, 30, 1, 2, 3, 40}));
  for (const auto& bad : {std::pair{0, 5}, std::pair{5, -1}}) {
    try {
      png.ChangeSize(bad.first, bad.second);
      FAIL();
    } catch (const EPNGInvalidNewSize& e) {
      EXPECT_STREQ(e.what(), msg::kPngInvalidNewSize);
    }
  }
  png.ChangeSize(3, 1);
  ASSERT_EQ(png.Width(), 3);
  ASSERT_EQ(png.Height(), 1);
  const TChunkIHDR& h = png.HeaderChunk();
  EXPECT_EQ(TBytes(h.PixelRow(0), h.PixelRow(0) + 9), TBytes({3, 2, 1, 6, 5, 4, 0, 0, 0}));
  EXPECT_EQ(TBytes(h.AlphaRow(0), h.AlphaRow(0) + 3), TBytes({10, 20, 255}));
  TPNGObject empty;
  EXPECT_THROW(empty.ChangeSize(1, 1), EPNGHeaderNotPresent);
}

TEST(PngObject, CopiesDrawTheSame) {
  TPNGObject png;
  Load(png, File(3, 1, 8, 6, {0, 10, 20, 30, 0, 10, 20, 30, 255, 100, 150, 200, 128}));
  const std::unique_ptr<TGraphic> copy = png.Clone();
  EXPECT_EQ(copy->Width(), 3);
  EXPECT_EQ(test::ToRgb(Draw(dynamic_cast<const TPNGObject&>(*copy))).rgb, test::ToRgb(Draw(png)).rgb);
  TBitmap raster;
  raster.Assign(png);
  EXPECT_EQ(test::ToRgb(raster).rgb, test::ToRgb(Draw(png)).rgb);
}

}  // namespace
}  // namespace kelprix
