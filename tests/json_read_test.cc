#include "json_read.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tavrel {
namespace {

bool sameJob(const printJob& a, const printJob& b) {
  return a.ID == b.ID && a.FileName == b.FileName && a.Copies == b.Copies &&
         a.Color == b.Color && a.Duplex == b.Duplex && a.DownloadURL == b.DownloadURL &&
         a.CompleteURL == b.CompleteURL;
}

std::string describe(const printJob& j) {
  return "{" + j.ID + "|" + j.FileName + "|" + std::to_string(j.Copies) + "|" + j.Color + "|" +
         std::to_string(j.Duplex) + "|" + j.DownloadURL + "|" + j.CompleteURL + "}";
}

TEST(DecodeClaimPayload, ReadsJobsByTheMemberRules) {
  const printJob full{"j1", "报告.pdf", 2, "mono", 1, "/files/j1", "https://print.test/done/j1"};
  const struct {
    std::string body;
    printJob want;
  } cases[] = {
      {R"({"job":{"id":"j1","file_name":"报告.pdf","copies":2,"color":"mono","duplex":1,)"
       R"("download_url":"/files/j1","complete_url":"https://print.test/done/j1"}})",
       full},
      // Names under case folding; exact spelling otherwise (underscores count).
      {R"({"JOB":{"ID":"j1","File_Name":"报告.pdf","COPIES":2,"Color":"mono","dUPLEX":1,)"
       R"("Download_URL":"/files/j1","COMPLETE_URL":"https://print.test/done/j1"}})",
       full},
      {R"({"job":{"filename":"a","file-name":"b","downloadURL":"c"}})", {}},
      {"{\"job\":{\"\\u0069d\":\"esc\\u00e9\\n\"}}", {.ID = "esc\u00e9\n"}},
      // Missing and null members stay empty or 0.
      {R"({"job":{"id":"j2"}})", {.ID = "j2"}},
      {R"({"job":{"id":null,"copies":null,"color":null}})", {}},
      {R"({"job":null})", {}},
      {R"({})", {}},
      {"null", {}},
      {" \n null \n", {}},
      // Later occurrences replace earlier ones; null replaces nothing.
      {R"({"job":{"copies":3,"copies":4,"Copies":5}})", {.Copies = 5}},
      {R"({"job":{"color":"mono","color":null}})", {.Color = "mono"}},
      {R"({"job":{"id":"a","copies":2},"job":{"id":"b"}})", {.ID = "b"}},
      {R"({"job":{"id":"a"},"job":null})", {.ID = "a"}},
      // Integers across the whole signed 64-bit range.
      {R"({"job":{"copies":9223372036854775807,"duplex":-9223372036854775808}})",
       {.Copies = INT64_MAX, .Duplex = INT64_MIN}},
      {R"({"job":{"copies":-1,"duplex":0}})", {.Copies = -1}},
      {R"({"job":{"copies":-0}})", {}},
      // Members we lack are skipped whatever they hold.
      {R"({"meta":{"job":{"id":"no"},"list":[1,[2,{"id":"no"}],null,true,1.5e300]},)"
       R"("job":{"extra":{"copies":"x","nested":[{"a":{}}]},"id":"yes","more":[]},"tail":"t"})",
       {.ID = "yes"}},
      // Only the first value is read.
      {R"({"job":{"id":"first"}} trailing garbage)", {.ID = "first"}},
      {R"({"job":{"id":"first"}}{"job":{"id":"second"}})", {.ID = "first"}},
  };
  for (const auto& c : cases) {
    std::istringstream body(c.body);
    claimPayload got;
    Error err = decodeClaimPayload(body, &got);
    ASSERT_TRUE(err.ok()) << c.body << ": " << err.text();
    EXPECT_TRUE(sameJob(got.Job, c.want))
        << c.body << "\n got " << describe(got.Job) << "\nwant " << describe(c.want);
  }
}

TEST(DecodeClaimPayload, RefusesValuesOfTheWrongKind) {
  const struct {
    std::string body;
    std::string wantText;  // exact text of ours; empty for the parser's own text
  } cases[] = {
      {R"({"job":{"copies":2.0}})",
       R"(json: cannot read number 2.0 into member "copies" of type int64)"},
      {R"({"job":{"copies":2e0}})",
       R"(json: cannot read number 2e0 into member "copies" of type int64)"},
      {R"({"job":{"copies":"2"}})",
       R"(json: cannot read string into member "copies" of type int64)"},
      {R"({"job":{"copies":9223372036854775808}})",
       R"(json: cannot read number 9223372036854775808 into member "copies" of type int64)"},
      {R"({"job":{"DUPLEX":-9223372036854775809}})",
       R"(json: cannot read number -9223372036854775809 into member "duplex" of type int64)"},
      {R"({"job":{"copies":true}})",
       R"(json: cannot read bool into member "copies" of type int64)"},
      {R"({"job":{"copies":[1]}})",
       R"(json: cannot read array into member "copies" of type int64)"},
      {R"({"job":{"copies":{}}})",
       R"(json: cannot read object into member "copies" of type int64)"},
      {R"({"job":{"id":7}})", R"(json: cannot read number 7 into member "id" of type string)"},
      {R"({"job":{"color":false}})",
       R"(json: cannot read bool into member "color" of type string)"},
      {R"({"job":{"file_name":{"a":1}}})",
       R"(json: cannot read object into member "file_name" of type string)"},
      {R"({"job":"j1"})", R"(json: cannot read string into member "job" of type printJob)"},
      {R"({"job":[]})", R"(json: cannot read array into member "job" of type printJob)"},
      {R"({"job":{"id":"a"},"job":1})",
       R"(json: cannot read number 1 into member "job" of type printJob)"},
      {"[]", "json: cannot read array into value of type claimPayload"},
      {R"("job")", "json: cannot read string into value of type claimPayload"},
      {"42", "json: cannot read number 42 into value of type claimPayload"},
      {"true", "json: cannot read bool into value of type claimPayload"},
      {"\xEF\xBB\xBF{}", "json: byte order mark before the value"},
      // Not JSON at all: the parser's own words.
      {"", ""},
      {"   ", ""},
      {R"({"job":{"id":"a")", ""},
      {R"({"job":{"id":"a",}})", ""},
      {"{\"job\":{\"id\":\"line\nfeed\"}}", ""},
      {"<html>", ""},
  };
  for (const auto& c : cases) {
    std::istringstream body(c.body);
    claimPayload got;
    Error err = decodeClaimPayload(body, &got);
    ASSERT_TRUE(err.failed()) << c.body;
    if (c.wantText.empty()) {
      EXPECT_EQ(err.text().rfind("[json.exception.", 0), 0u) << c.body << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.wantText) << c.body;
    }
    EXPECT_EQ(err.text().find('\n'), std::string::npos) << err.text();
  }
}

TEST(DecodeClaimPayload, LeavesTheRecordUntouchedOnFailure) {
  std::istringstream body(R"({"job":{"id":"half","copies":"2"}})");
  claimPayload got;
  got.Job.ID = "before";
  ASSERT_TRUE(decodeClaimPayload(body, &got).failed());
  EXPECT_EQ(got.Job.ID, "before");
}

}  // namespace
}  // namespace tavrel
