/*
 * Checks how an output file reaches its final name and which names it may take. An output is first
 * written under a hidden temporary name in the same folder, then either committed over the final
 * path or discarded, and the tests follow both endings with real files in a fresh folder. The
 * refusal test compares wanted output paths with a JPEG and a RAW input, reached directly, through
 * links and through a path with dots, and reads the error text.
 */
#include "glintrove/pipeline/output_files.h"

#include <gtest/gtest.h>
#include <limits.h>

#include "crafted_jpegs.h"
#include "glintrove/common/utf8.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/testing/failure_text.h"

namespace glintrove::pipeline {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(TemporaryOutput, LivesBesideTheFinalPathAndReplacesItOnlyOnCommit) {
  TempDir dir;
  const fs::path final_path = dir / "IMG_1_ultraHDR.JPG";
  const fs::path temporary = temporary_output_path(final_path);
  // Replacing a file in one step works within one filesystem, and a shared parent folder is the
  // plain way to stay on it.
  EXPECT_EQ(temporary.parent_path(), final_path.parent_path());
  EXPECT_EQ(temporary.extension(), ".JPG");
  EXPECT_NE(temporary, final_path);
  EXPECT_EQ(temporary.filename().string().front(), '.');

  // A good earlier output survives a failed run.
  write_all(final_path, text_bytes("good earlier output"));
  write_all(temporary, text_bytes("failed run"));
  discard_temporary_output(temporary);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(read_all(final_path), text_bytes("good earlier output"));
  discard_temporary_output(temporary);  // nothing left to remove: no failure

  write_all(temporary, text_bytes("validated"));
  commit_output(temporary, final_path);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(read_all(final_path), text_bytes("validated"));
  // The first commit used up the temporary file, so a second one has no source and must report
  // that.
  EXPECT_THROW(commit_output(temporary, final_path), std::runtime_error);
}

// A final name of the longest length a folder allows still gets a temporary name that can be created, cut
// between characters, never inside one.
TEST(TemporaryOutput, FitsBesideAFinalNameOfTheLongestLength) {
  TempDir dir;
  std::string accents;  // two-byte characters: in one of the last two names the limit falls inside one
  // An accent takes two bytes, so the stems are 251, 249 and 250 bytes long and the names with
  // .jpg 255, 253 and 254. The leading x shifts the accents from even to odd offsets.
  for (int i = 0; i < 124; ++i) accents += "\u00e9";
  for (const std::string& stem : {std::string(251, 'L'), accents + "e", "x" + accents + "e"}) {
    SCOPED_TRACE(stem.size());
    const fs::path final_path = dir / (stem + ".jpg");
    ASSERT_LE(final_path.filename().native().size(), std::size_t{NAME_MAX});
    const fs::path temporary = temporary_output_path(final_path);
    const std::string name = temporary.filename().native();
    EXPECT_LE(name.size(), std::size_t{NAME_MAX});
    std::string hidden_prefix = ".";
    // In the x stem, 100 bytes end inside the fiftieth accent. That does no harm, because
    // starts_with compares bytes.
    hidden_prefix += stem.substr(0, 100);
    EXPECT_TRUE(name.starts_with(hidden_prefix));
    // With a NAME_MAX of 255, lengths from 248 to 255 pass, which leaves room to drop a character
    // whole.
    EXPECT_GT(name.size(), std::size_t{NAME_MAX} - 8);  // only as much cut as needed
    EXPECT_TRUE(name.ends_with(".jpg"));
    EXPECT_TRUE(common::is_valid_utf8(name));
    write_all(temporary, text_bytes("validated"));
    commit_output(temporary, final_path);
    EXPECT_EQ(read_all(final_path), text_bytes("validated"));
  }
}

TEST(RefuseOutputOverInputs, NamesThePathWhenOutputIsAnInput) {
  TempDir dir;
  fs::create_directories(dir / "shoot");
  write_all(dir / "shoot/IMG_1.jpg", text_bytes("jpeg"));
  write_all(dir / "shoot/IMG_1.dng", text_bytes("raw"));
  // The symbolic link resolves to the JPEG's own path. The hard link is a second name that
  // canonical leaves as it is, so comparing resolved paths would not catch it.
  fs::create_symlink(dir / "shoot/IMG_1.jpg", dir / "alias.jpg");
  fs::create_hard_link(dir / "shoot/IMG_1.dng", dir / "hard.dng");
  const fs::path jpg = fs::canonical(dir / "shoot/IMG_1.jpg");
  const fs::path raw = fs::canonical(dir / "shoot/IMG_1.dng");

  struct Case {
    fs::path output;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {jpg, "Refusing to write the output JPEG over the input JPEG: " + jpg.string()},
      {dir / "shoot/../shoot/IMG_1.jpg", "Refusing to write the output JPEG over the input JPEG: " + jpg.string()},
      {dir / "alias.jpg", "Refusing to write the output JPEG over the input JPEG: " + jpg.string()},
      {raw, "Refusing to write the output JPEG over the input RAW file: " + raw.string()},
      {dir / "hard.dng",
       "Refusing to write the output JPEG over the input RAW file: " + fs::canonical(dir / "hard.dng").string()},
      {dir / "shoot/IMG_1_ultraHDR.jpg", ""},
      {dir / "new/folder/out.jpg", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.string());
    if (c.message.empty()) {
      // The last case lies in a folder that does not exist yet, so the check must not need the
      // output or its parent to be there.
      EXPECT_NO_THROW(refuse_output_over_inputs(c.output, jpg, raw));
      continue;
    }
    EXPECT_EQ(glintrove::testing::failure_text<PipelineError>([&] { refuse_output_over_inputs(c.output, jpg, raw); }),
              c.message);
  }
}

}  // namespace
}  // namespace glintrove::pipeline
