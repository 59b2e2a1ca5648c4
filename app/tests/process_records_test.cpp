// The processing records: both enum spellings on input, null handling, and every key written.

#include <gtest/gtest.h>

#include "glintrove/app/models/process.h"

namespace glintrove::app {
namespace {

// Pins the JSON form of the processing records in both directions. The first test parses option
// objects into a result holding either a value or an error string, and reassigns one variable for
// each accepted input. The second fills records by hand and compares the dumped text exactly, so a
// reordered, renamed or dropped key fails. The tests share no state.
TEST(ProcessOptionsJson, EnumFormsNumbersAndUnknownMembers) {
  // The integer 1 must read back as 1.0, the unknown key `somethingNew` must not cause an error,
  // and a null `jobId` must give nullopt.
  auto options = process_options_from_json(Json::parse(
      R"({"outputMode":"AlongsideOriginals","outputFlavor":"WebHdr","rawSource":"libraw","strength":1,"skipExisting":true,"somethingNew":5,"jobId":null})"));
  // ASSERT leaves the test on failure, before the lines below dereference a result without a
  // value.
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->output_mode, OutputMode::alongside_originals);
  EXPECT_EQ(options->output_flavor, OutputFlavor::web_hdr);
  EXPECT_EQ(options->raw_source, RawSource::libraw);
  EXPECT_EQ(options->strength, 1.0);
  EXPECT_EQ(options->skip_existing, true);
  EXPECT_EQ(options->job_id, std::nullopt);

  options =
      process_options_from_json(Json::parse(R"({"outputMode":"alongsideOriginals","outputFlavor":"appleNative"})"));
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->output_mode, OutputMode::alongside_originals);
  EXPECT_EQ(options->output_flavor, OutputFlavor::apple_native);

  options = process_options_from_json(Json::object());
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(options->strength || options->output_mode || options->output_flavor || options->raw_source);

  // Matching is case-sensitive: `ultrahdr` differs from `ultraHdr` only in the H, yet is rejected.
  EXPECT_EQ(process_options_from_json(Json::parse(R"({"outputFlavor":"ultrahdr"})")).error(),
            "field `outputFlavor`: unknown variant `ultrahdr`, expected one of `ultraHdr`, `UltraHdr`, `webHdr`, "
            "`WebHdr`, `appleFriendly`, `AppleFriendly`, `appleNative`, `AppleNative`");
  EXPECT_EQ(process_options_from_json(Json::parse(R"({"skipExisting":"yes"})")).error(),
            "field `skipExisting`: invalid type: string \"yes\", expected a boolean");
}

TEST(ProcessRecordsJson, WrittenRecordsCarryEveryKeyInOrder) {
  // `status` is not set here, so the expected "Pending" comes from its default, as do the nulls
  // and the empty `warnings`.
  ProcessProgressEvent event;
  event.job_id = "j";
  event.stem = "S";
  event.dng_path = "/a.DNG";
  event.jpeg_path = "/a.JPG";
  event.index = 2;
  event.total = 3;
  event.stage = "queued";
  event.message = "Queued for processing.";
  EXPECT_EQ(
      to_json(event).dump(),
      R"({"jobId":"j","stem":"S","dngPath":"/a.DNG","jpegPath":"/a.JPG","index":2,"total":3,"stage":"queued",)"
      R"("status":"Pending","message":"Queued for processing.","resultJpgPath":null,"warnings":[],"error":null,"report":null})");

  BatchProcessResponse batch;
  batch.job_id = "b";
  batch.total = 1;
  batch.failed = 1;
  // The values are positional, so they depend on the member order stem, status, report, error.
  batch.results.push_back({"S", PairStatus::error, std::nullopt, "boom"});
  EXPECT_EQ(to_json(batch).dump(), R"({"jobId":"b","total":1,"succeeded":0,"failed":1,"skipped":0,"canceled":0,)"
                                   R"("results":[{"stem":"S","status":"Error","report":null,"error":"boom"}]})");
}

}  // namespace
}  // namespace glintrove::app
