// The GIF block structure: signature, screen, frames, extensions, trailer,
// and every failure and warning of the reading path.
#include <gtest/gtest.h>

#include <cstring>

#include "gif/gif_test_util.h"
#include "gif/gifcodec.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using namespace giftest;

// 2 x 2 screen, two gray entries, one 2 x 2 image.
TGifBuilder Minimal() {
  // The builder is returned without a trailer, so callers can append more blocks before calling
  // Trailer, or leave it off.
  TGifBuilder b;
  // Gray(2) gives a two-entry global table, and code size 2 fits both indices.
  b.Header(2, 2, Gray(2)).Image(0, 0, 2, 2, {0, 1, 1, 0}, 2);
  return b;
}

// Loads through the warning-collecting helper and returns the text of the first Exception thrown.
std::string LoadError(const TBytes& bytes) {
  try {
    Load(bytes);
  } catch (const Exception& e) {
    return e.what();
  }
  // An empty result means the bytes loaded, so comparing it with an expected message fails with a
  // readable difference.
  return "";
}

TEST(GifStream, SignatureIsFoundAtTheStartOrAfterFourBytesInAnyCase) {
  const TBytes good = Minimal().Trailer().bytes;
  struct TCase {
    const char* name;
    TBytes bytes;
    bool loads;
  };
  // "gif" replaces the leading "GIF"; the case-insensitive match is expected to accept it.
  TBytes lower = good;
  std::memcpy(lower.data(), "gif", 3);
  TBytes oddVersion = good;
  // The three version bytes after the signature are overwritten, and the picture still loads, so
  // only the first three letters are tested.
  std::memcpy(oddVersion.data() + 3, "12x", 3);
  // Puts `n` junk bytes in front of a complete file; only a four-byte prefix is expected to be
  // skipped.
  auto prefixed = [&](size_t n) {
    TBytes b(n, 'x');
    b.insert(b.end(), good.begin(), good.end());
    return b;
  };
  const TCase cases[] = {
      {"plain", good, true},
      {"lower case", lower, true},
      {"other version", oddVersion, true},
      {"4-byte prefix", prefixed(4), true},
      {"3-byte prefix", prefixed(3), false},
      {"5-byte prefix", prefixed(5), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.loads) {
      EXPECT_EQ(LoadError(c.bytes), msg::kGifBadSignature);
      continue;
    }
    const auto loaded = Load(c.bytes);
    ASSERT_EQ(loaded->gif->Images().Count(), 1u);
    EXPECT_EQ(loaded->gif->Width(), 2);
    // Pixel(1, 0) is row 0, column 1 of the index list {0, 1, 1, 0}, so it is 1.
    EXPECT_EQ(loaded->gif->Images()[0].Pixel(1, 0), 1);
    EXPECT_TRUE(loaded->warnings.empty());
  }
}

TEST(GifStream, HeaderAndTrailerAloneMakeAnEmptyPictureOfTheScreenSize) {
  // With four colours, TableBits gives 1 and the table holds 2 << 1 = 4 entries, which EntryCount
  // reports back.
  const auto loaded = Load(TGifBuilder().Header(37, 21, Gray(4)).Trailer().bytes);
  EXPECT_TRUE(loaded->gif->Empty());
  EXPECT_EQ(loaded->gif->Width(), 37);
  EXPECT_EQ(loaded->gif->Height(), 21);
  EXPECT_EQ(loaded->gif->Header().ColorMap.EntryCount(), 4);
  EXPECT_TRUE(loaded->warnings.empty());
}

TEST(GifStream, MissingTrailerAndZeroBytesBetweenBlocksAreAccepted) {
  TGifBuilder b = Minimal();
  // Three zero bytes between the first image and the next control extension must be skipped
  // without a warning.
  b.Raw({0, 0, 0});
  b.Control(1, 5).Image(0, 0, 2, 2, {1, 1, 1, 1}, 2);
  // The stream just ends after the second image; running out at a block boundary counts as a
  // normal end.
  const auto loaded = Load(b.bytes);  // no trailer
  EXPECT_EQ(loaded->gif->Images().Count(), 2u);
  EXPECT_TRUE(loaded->warnings.empty());
}

TEST(GifStream, ExtensionsAfterTheLastImageMakeOneMoreFrame) {
  TGifBuilder b = Minimal();
  // A comment follows the only image, so the reader opens a second frame that holds nothing but
  // that extension.
  b.Comment("the end").Trailer();
  const auto loaded = Load(b.bytes);
  ASSERT_EQ(loaded->gif->Images().Count(), 2u);
  const TGIFSubImage& last = loaded->gif->Images()[1];
  EXPECT_EQ(last.Width(), 0);
  EXPECT_TRUE(last.Empty());
  ASSERT_EQ(last.Extensions.Count(), 1u);
  const auto* comment = dynamic_cast<const TGIFCommentExtension*>(&last.Extensions.Item(0));
  ASSERT_NE(comment, nullptr);
  EXPECT_EQ(comment->Lines, std::vector<std::string>{"the end"});
}

TEST(GifStream, ScreenGrowsToHoldEveryFrameAndEmptySizesTakeTheScreen) {
  TGifBuilder b;
  // The first frame spans x 100..150 on a 120-wide screen, so the screen must widen to 150.
  b.Header(120, 10, Gray(2)).Image(100, 0, 50, 2, TBytes(100, 1), 2);
  // A descriptor with width 0 and height 3 takes both sides from the screen as read (120 x 10),
  // not the widened 150.
  b.Descriptor(0, 0, 0, 3);
  // The code-size byte and data are written by hand because Image would compress data for the
  // declared 0 x 3 size; here 120 * 10 indices match the size taken from the screen.
  b.Raw({2}).Raw(SubBlocks(PackCodes(LzwCodes(TBytes(120 * 10, 0), 2)))).Trailer();
  const auto loaded = Load(b.bytes);
  EXPECT_EQ(loaded->gif->Width(), 150);
  EXPECT_EQ(loaded->gif->Height(), 10);
  // Width 0: both sides come from the screen as it was read, with a warning.
  const TGIFSubImage& second = loaded->gif->Images()[1];
  EXPECT_EQ(second.Width(), 120);
  EXPECT_EQ(second.Height(), 10);
  EXPECT_EQ(loaded->warnings, std::vector<std::string>{msg::kGifImageExceeds});
}

TEST(GifStream, FramesBeyondSixteenBitsDoNotWrapTheScreen) {
  TGifBuilder b;
  // 65000 + 1000 = 66000 and 65530 + 10 = 65540, both past 65535, so the screen size must be held
  // wider than 16 bits.
  b.Header(10, 10, Gray(2)).Image(65000, 65530, 1000, 10, TBytes(1000 * 10, 1), 2).Trailer();
  const auto loaded = Load(b.bytes);
  EXPECT_EQ(loaded->gif->Width(), 66000);
  EXPECT_EQ(loaded->gif->Height(), 65540);
}

TEST(GifStream, GraphicControlExtensions) {
  TGifBuilder b;
  // The first control has disposal 2, delay 7 and no transparency; the second has delay 9 and
  // transparent index 3.
  b.Header(2, 2, Gray(4)).Control(2, 7).Control(1, 9, 3).Image(0, 0, 2, 2, {3, 3, 0, 1}, 2).Trailer();
  const auto loaded = Load(b.bytes);
  const TGIFSubImage& frame = loaded->gif->Images()[0];
  ASSERT_EQ(frame.Extensions.Count(), 2u);
  // The first one is the frame's; the second makes the frame transparent.
  ASSERT_EQ(frame.ControlExtension, &frame.Extensions.Item(0));
  EXPECT_EQ(frame.ControlExtension->Disposal(), 2);
  EXPECT_EQ(frame.ControlExtension->Delay(), 7);
  EXPECT_FALSE(frame.ControlExtension->Transparent());
  EXPECT_TRUE(frame.HasTransparency());
  // Freeing the transparent one clears the flag; freeing the first unlinks it.
  TGIFSubImage& mutableFrame = loaded->gif->Images()[0];
  // Deleting the second control removes the only transparency flag, and the frame sees the change
  // at once.
  mutableFrame.Extensions.Delete(1);
  EXPECT_FALSE(frame.HasTransparency());
  mutableFrame.Extensions.Delete(0);
  EXPECT_EQ(frame.ControlExtension, nullptr);
}

TEST(GifStream, ShortGraphicControlRecordKeepsWhatWasRead) {
  TGifBuilder b = Minimal();
  // Flags 0x09 give disposal 0x09 >> 2 = 2 with the transparent bit set; only the low delay byte,
  // 5, arrives before the data end.
  b.Raw({0x21, 0xF9, 4, 0x09, 0x05});  // block size, flags (transparent, disposal 2), half a delay
  // A control extension cut short still yields a frame that keeps the fields read, plus a
  // premature-end warning instead of a failure.
  const auto loaded = Load(b.bytes);
  ASSERT_EQ(loaded->gif->Images().Count(), 2u);
  const TGIFSubImage& frame = loaded->gif->Images()[1];
  ASSERT_NE(frame.ControlExtension, nullptr);
  EXPECT_EQ(frame.ControlExtension->Disposal(), 2);
  EXPECT_EQ(frame.ControlExtension->Delay(), 5);
  EXPECT_TRUE(frame.HasTransparency());
  EXPECT_EQ(loaded->warnings, std::vector<std::string>{msg::kGifPrematureEnd});
}

TEST(GifStream, ApplicationExtensions) {
  // Writes 0x21 0xFF, the size byte, `size` identifier bytes taken from `id`, then the given
  // sub-blocks verbatim.
  auto appBlock = [](uint8_t size, const char* id, const TBytes& data) {
    TBytes b = {0x21, 0xFF, size};
    b.insert(b.end(), id, id + size);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  TGifBuilder b;
  // A looping block under a different 11-byte identifier is still parsed as a loop extension, with
  // RepeatCount 3.
  b.Header(2, 2, Gray(2)).Loop(3, "ANIMEXTS1.0");
  b.Raw(appBlock(11, "XMP DataXMP", {2, 'a', 'b', 1, 'c', 0}));
  // A 10-byte identifier is accepted, and the unused eleventh byte of AppIdentifier is zero.
  b.Raw(appBlock(10, "SHORTIDENT", {1, 'z', 0}));
  // A looping block with a buffer size sub-block and an id we skip.
  b.Raw(appBlock(11, "NETSCAPE2.0", {5, 2, 0x10, 0x20, 0x30, 0x40, 2, 7, 7, 0}));
  b.Image(0, 0, 2, 2, {0, 0, 0, 0}, 2).Trailer();
  const auto loaded = Load(b.bytes);
  const TGIFExtensionList& list = loaded->gif->Images()[0].Extensions;
  ASSERT_EQ(list.Count(), 4u);
  const auto* loop = dynamic_cast<const TGIFAppExtNSLoop*>(&list.Item(0));
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->RepeatCount, 3);
  const auto* xmp = dynamic_cast<const TGIFUnknownAppExtension*>(&list.Item(1));
  ASSERT_NE(xmp, nullptr);
  EXPECT_EQ(std::string(xmp->AppIdentifier.data(), 11), "XMP DataXMP");
  EXPECT_EQ(xmp->RawBlocks, (std::vector<TBytes>{{'a', 'b'}, {'c'}}));
  const auto* shortId = dynamic_cast<const TGIFUnknownAppExtension*>(&list.Item(2));
  ASSERT_NE(shortId, nullptr);
  // Index 10 is the slot that the 10-byte identifier does not fill.
  EXPECT_EQ(shortId->AppIdentifier[10], 0);
  EXPECT_EQ(shortId->RawBlocks, std::vector<TBytes>{{'z'}});
  const auto* buffer = dynamic_cast<const TGIFAppExtNSLoop*>(&list.Item(3));
  ASSERT_NE(buffer, nullptr);
  // Sub-block id 2 carries the bytes 10 20 30 40 (hex), read little-endian as 0x40302010; the
  // sub-block with id 7 is skipped.
  EXPECT_EQ(buffer->StreamBufferSize, 0x40302010u);
  EXPECT_TRUE(loaded->warnings.empty());

  // A block longer than 11 bytes: identifier, skipped rest, raw data.
  TGifBuilder longer;
  // Size 13: the first 11 bytes become the identifier, the other two are skipped, and the
  // sub-block {'q'} is kept raw.
  longer.Header(2, 2, Gray(2)).Raw(appBlock(13, "LONGIDENTIFY!", {1, 'q', 0})).Image(0, 0, 2, 2, {0, 0, 0, 0}, 2);
  const auto kept = Load(longer.bytes);
  const auto* raw = dynamic_cast<const TGIFUnknownAppExtension*>(&kept->gif->Images()[0].Extensions.Item(0));
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::string(raw->AppIdentifier.data(), 11), "LONGIDENTIF");
  EXPECT_EQ(raw->RawBlocks, std::vector<TBytes>{{'q'}});
}

// The looping sub-block holds id 1 and the count; whatever its size from 3
// on, the count is read and the rest skipped (sizes from 10 on were once
// taken for another identifier, and the extension for an unknown one).
TEST(GifStream, LoopSubBlocksOfAnySizeKeepTheirCount) {
  for (uint8_t size : {3, 4, 5, 9, 10, 11, 12, 200, 255}) {
    SCOPED_TRACE(int(size));
    TBytes app = {0x21, 0xFF, 11};
    app.insert(app.end(), {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'});
    // Sub-block size, id 1, then count bytes 0x05 0x03, read little-endian as 0x0305.
    app.insert(app.end(), {size, 1, 0x05, 0x03});
    // Padding fills the sub-block up to `size`; for size 3 nothing is added.
    app.insert(app.end(), size - 3u, 0xEE);
    app.push_back(0);
    TGifBuilder b;
    b.Header(2, 2, Gray(2)).Raw(app).Image(0, 0, 2, 2, {0, 1, 1, 0}, 2).Trailer();
    const auto loaded = Load(b.bytes);
    ASSERT_EQ(loaded->gif->Images().Count(), 1u);
    const TGIFExtensionList& list = loaded->gif->Images()[0].Extensions;
    ASSERT_EQ(list.Count(), 1u);
    const auto* loop = dynamic_cast<const TGIFAppExtNSLoop*>(&list.Item(0));
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->RepeatCount, 0x0305);
    EXPECT_TRUE(loaded->warnings.empty());
  }
}

// Each file fails with its text; a failure leaves the stream where the picture began.
TEST(GifStream, FailuresCarryTheirTexts) {
  const TBytes good = Minimal().Trailer().bytes;
  // 6 + 7 + 6 = 19 bytes, the point where the first block after the screen begins.
  const size_t afterScreen = 6 + 7 + 6;  // signature, screen, two-entry table
  // Keeps the first 19 bytes of a good file and appends one block, so each case fails inside that
  // block.
  auto withBlock = [&](const TBytes& block) {
    TBytes b(good.begin(), good.begin() + static_cast<ptrdiff_t>(afterScreen));
    b.insert(b.end(), block.begin(), block.end());
    return b;
  };
  struct TCase {
    const char* name;
    TBytes bytes;
    const char* error;
  };
  // Application sizes 10, 11 and 13 load elsewhere, while 5 fails; looping sub-blocks need at
  // least 3 bytes and buffer sub-blocks at least 5, so sizes 2 and 4 are invalid data.
  const TCase cases[] = {
      {"signature cut", TBytes(good.begin(), good.begin() + 5), msg::kGifPrematureEnd},
      {"screen cut", TBytes(good.begin(), good.begin() + 10), msg::kGifPrematureEnd},
      {"colour table cut", TBytes(good.begin(), good.begin() + 16), msg::kGifPrematureEnd},
      {"image descriptor cut", withBlock({0x2C, 0, 0, 0}), msg::kGifPrematureEnd},
      {"local table cut", withBlock({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x81, 1, 2, 3}), msg::kGifPrematureEnd},
      {"unknown label", withBlock({0x21, 0xCE, 0}), msg::kGifUnknownExtension},
      {"label missing", withBlock({0x21}), msg::kGifUnknownExtension},
      {"application size missing", withBlock({0x21, 0xFF}), msg::kGifUnknownExtension},
      {"short identifier cut", withBlock({0x21, 0xFF, 10, 'a', 'b'}), msg::kGifUnknownExtension},
      {"identifier cut", withBlock({0x21, 0xFF, 11, 'a', 'b'}), msg::kGifPrematureEnd},
      {"application size 5", withBlock({0x21, 0xFF, 5, 1, 2, 3, 4, 5, 0}), msg::kGifAppBlockSize},
      {"looping block too short",
       withBlock({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 2, 1, 0, 0}),
       msg::kGifInvalidData},
      {"buffer block too short",
       withBlock({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 4, 2, 0, 0, 0, 0}),
       msg::kGifInvalidData},
      {"looping count cut", withBlock({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0}),
       msg::kGifPrematureEnd},
      {"plain text record cut", withBlock({0x21, 0x01, 12, 0, 0, 0}), msg::kGifPrematureEnd},
      {"comment block cut", withBlock({0x21, 0xFE, 5, 'a', 'b'}), msg::kGifPrematureEnd},
      {"unknown application block cut",
       withBlock({0x21, 0xFF, 11, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '1', '2', '3', 4, 1}), msg::kGifPrematureEnd},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // LoadFromStream is called directly rather than through Load, so no warning handler is
    // installed and only the thrown message is checked.
    TMemoryStream stream(c.bytes);
    TGIFImage gif;
    try {
      gif.LoadFromStream(stream);
      ADD_FAILURE() << "loaded";
    } catch (const GIFException& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // After any failure the stream must be back at the byte where the picture started.
    EXPECT_EQ(stream.Position(), 0);
  }
}

TEST(GifStream, WarningsOfTheFrameList) {
  // An unknown block ends the frames; the trailer check then reads the byte
  // before that block.
  TGifBuilder unknown = Minimal();
  // 0x99 is no block introducer, so the trailer after it is never reached; the byte before it is
  // the image data's zero terminator, hence the bad-trailer warning.
  unknown.Raw({0x99, 0x3B});
  const auto a = Load(unknown.bytes);
  EXPECT_EQ(a->gif->Images().Count(), 1u);
  EXPECT_EQ(a->warnings, (std::vector<std::string>{msg::kGifUnknownBlock, msg::kGifBadTrailer}));

  // A zero byte inside an extension list ends it: a frame of extensions only.
  TGifBuilder zero;
  // A zero byte right after the comment ends that extension list, so the comment forms a frame of
  // its own and the image becomes frame 1.
  zero.Header(2, 2, Gray(2)).Comment("x").Raw({0x00}).Image(0, 0, 2, 2, {1, 1, 1, 1}, 2).Trailer();
  const auto b = Load(zero.bytes);
  ASSERT_EQ(b->gif->Images().Count(), 2u);
  EXPECT_TRUE(b->gif->Images()[0].Empty());
  EXPECT_EQ(b->gif->Images()[1].Pixel(0, 0), 1);
  EXPECT_EQ(b->warnings, std::vector<std::string>{msg::kGifBadIntroducer});
}

TEST(GifStream, ColorLookups) {
  // Two colours and background index 1.
  const auto loaded = Load(TGifBuilder().Header(2, 2, {{1, 2, 3}, {4, 5, 6}}, 1).Trailer().bytes);
  const TGIFHeader& header = loaded->gif->Header();
  // BackgroundColor gives entry 1, {4, 5, 6}, with red in the low byte: 0x060504.
  EXPECT_EQ(header.BackgroundColor(), 0x060504u);
  // Index 7 is outside a two-entry table; the lookup returns entry 0's colour, 0x030201, and
  // reports kGifBadColorIndex.
  EXPECT_EQ(header.ColorMap.Color(7), 0x030201u);
  EXPECT_EQ(loaded->warnings, std::vector<std::string>{msg::kGifBadColorIndex});
  // No global table but background index 3: asking for the background colour must throw rather
  // than return a value.
  const auto none = Load(TGifBuilder().Header(2, 2, {}, 3).Trailer().bytes);
  try {
    none->gif->Header().BackgroundColor();
    ADD_FAILURE();
  } catch (const GIFException& e) {
    EXPECT_STREQ(e.what(), msg::kGifEmptyColorTable);
  }
}

TEST(GifStream, AFailedLoadKeepsTheFramesReadSoFar) {
  TGifBuilder b = Minimal();
  b.Raw({0x21, 0xCE, 0});
  TMemoryStream stream(b.bytes);
  TGIFImage gif;
  // The unknown label 0xCE after a complete frame throws, yet the frame already read stays in
  // Images.
  EXPECT_THROW(gif.LoadFromStream(stream), GIFException);
  EXPECT_EQ(gif.Images().Count(), 1u);
  // The next load starts afresh.
  TMemoryStream again(Minimal().Trailer().bytes);
  gif.LoadFromStream(again);
  // The count is 1, not 2, so a new load replaces earlier frames instead of adding to them.
  EXPECT_EQ(gif.Images().Count(), 1u);
}

TEST(GifStream, APictureInsideALargerStream) {
  TBytes bytes = {'j', 'u', 'n', 'k', '!'};
  const TBytes gif = Minimal().Trailer().bytes;
  bytes.insert(bytes.end(), gif.begin(), gif.end());
  bytes.insert(bytes.end(), {'t', 'a', 'i', 'l'});
  TMemoryStream stream(bytes);
  // Reading starts at the current position, so the five junk bytes before it are never looked at.
  stream.SetPosition(5);
  TGIFImage picture;
  picture.LoadFromStream(stream);
  EXPECT_EQ(picture.Images().Count(), 1u);
  // The position must end just past the trailer, leaving the four tail bytes unread for the
  // caller.
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(5 + gif.size()));
}

TEST(GifStream, EveryTruncationFailsCleanlyOrLoads) {
  TGifBuilder b;
  b.Header(4, 3, Gray(4)).Loop(0).Comment("hello").Control(1, 4, 2);
  // A plain text extension: block size 12, twelve bytes, then a sub-block "abc" and its
  // terminator.
  b.Raw({0x21, 0x01, 12, 0, 0, 0, 0, 4, 0, 3, 0, 1, 1, 1, 0, 3, 'a', 'b', 'c', 0});
  // Interlaced, with its own four-entry table, so the cuts also land inside the local table and
  // interlaced data.
  b.Image(0, 0, 4, 3, {0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 1, 1}, 2, Gray(4), true).Trailer();
  // Every prefix length from 0 up to one byte short of the file either loads and draws or throws
  // one of the two caught types; any other exception fails the test.
  for (size_t n = 0; n < b.bytes.size(); ++n) {
    SCOPED_TRACE(n);
    try {
      const auto loaded = Load(TBytes(b.bytes.begin(), b.bytes.begin() + static_cast<ptrdiff_t>(n)));
      DrawOn(*loaded->gif);
    } catch (const GIFException&) {
    } catch (const ETruncatedData&) {
    }
  }
}

TEST(GifStream, BlockCountIsCapped) {
  TGifBuilder b;
  b.Header(1, 1, Gray(2));
  // kMaxBlocks + 1 empty comment extensions (0x21 0xFE 0) are one block past the cap.
  for (size_t i = 0; i <= TGIFImage::kMaxBlocks; ++i) b.Raw({0x21, 0xFE, 0});
  EXPECT_EQ(LoadError(b.bytes), Format(msg::kGifTooManyBlocks, static_cast<unsigned>(TGIFImage::kMaxBlocks)));
}

TEST(GifStream, FramesShareOnePixelBudget) {
  // The scope sets a budget of 100 pixels for raster sizes while the test runs.
  const TPixelBudgetScope budget(100);
  TGifBuilder b;
  b.Header(10, 10, Gray(2));
  // Four frames of the whole budget fit; the fifth does not.
  for (int i = 0; i < 4; ++i) b.Image(0, 0, 10, 10, TBytes(100, 1), 2);
  EXPECT_NO_THROW(Load(b.bytes));
  b.Image(0, 0, 10, 10, TBytes(100, 1), 2);
  // The fifth 10 x 10 frame is refused, with 400 in the message.
  EXPECT_EQ(LoadError(b.bytes), Format(msg::kGifFramesTooLarge, 400ull));
  // One frame over the budget fails as any raster would.
  TGifBuilder big;
  big.Header(11, 10, Gray(2)).Image(0, 0, 11, 10, TBytes(110, 1), 2);
  // 11 x 10 = 110 pixels exceeds the 100 budget; the message carries width, height and budget.
  EXPECT_EQ(LoadError(big.bytes), Format(msg::kPictureTooLarge, 11u, 10u, 100ull));
}

TEST(GifStream, CopiesHoldTheSameTree) {
  TGifBuilder b;
  // The extensions are in the order loop, control, comment; control transparent index 1 makes the
  // frame transparent.
  b.Header(3, 2, Gray(4)).Loop(2).Control(2, 9, 1).Comment("c").Image(0, 0, 3, 2, {0, 1, 2, 3, 2, 1}, 2, Gray(4));
  const auto loaded = Load(b.Trailer().bytes);
  TGIFImage copy;
  copy.Assign(*loaded->gif);
  ASSERT_EQ(copy.Images().Count(), 1u);
  const TGIFSubImage& frame = copy.Images()[0];
  EXPECT_EQ(frame.Extensions.Count(), 3u);
  ASSERT_NE(frame.ControlExtension, nullptr);
  // The copy's ControlExtension points into the copy's own list at the control's position, not
  // into the source.
  EXPECT_EQ(frame.ControlExtension, &frame.Extensions.Item(1));
  EXPECT_EQ(frame.ControlExtension->Delay(), 9);
  EXPECT_TRUE(frame.HasTransparency());
  EXPECT_EQ(frame.Pixel(2, 1), 1);
  EXPECT_EQ(frame.ColorMap.EntryCount(), 4);
  EXPECT_EQ(dynamic_cast<const TGIFAppExtNSLoop&>(frame.Extensions.Item(0)).RepeatCount, 2);
  // Clone gives a separate TGraphic, which must draw exactly the same pixels as the source.
  const std::unique_ptr<TGraphic> clone = loaded->gif->Clone();
  EXPECT_EQ(clone->Width(), 3);
  EXPECT_EQ(test::ToRgb(DrawOn(*clone)).rgb, test::ToRgb(DrawOn(*loaded->gif)).rgb);
}

}  // namespace
}  // namespace kelprix
