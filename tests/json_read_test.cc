/*
 * Checks decodeClaimPayload by running tables of JSON bodies through it and comparing the returned
 * Error and the filled-in job with what a case expects. Short bodies come from a string stream.
 * Bodies up to a gibibyte come from GeneratedBody, which computes its bytes on demand: a case
 * lists Piece values, sizeOf gives their total length and joined gives the byte at an offset.
 * GeneratedBody also counts what it has produced, so a test can bound how far the decoder read
 * before it stopped.
 */
#include "json_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace tavrel {
namespace {

// Compares field by field, so a field added to printJob goes unchecked in these tests until it is
// added here, and in describe for the failure message.
bool sameJob(const printJob& a, const printJob& b) {
  return a.ID == b.ID && a.FileName == b.FileName && a.Copies == b.Copies &&
         a.Color == b.Color && a.Duplex == b.Duplex && a.DownloadURL == b.DownloadURL &&
         a.CompleteURL == b.CompleteURL;
}

// Prints the fields in the order sameJob compares them, so the got and want lines of a failure can
// be read against each other. A job with empty texts and zero numbers prints as {||0||0||}.
std::string describe(const printJob& j) {
  return "{" + j.ID + "|" + j.FileName + "|" + std::to_string(j.Copies) + "|" + j.Color + "|" +
         std::to_string(j.Duplex) + "|" + j.DownloadURL + "|" + j.CompleteURL + "}";
}

TEST(DecodeClaimPayload, ReadsJobsByTheMemberRules) {
  // Filled by position, so it depends on the declaration order in printJob: swapping two string
  // fields there would still compile but change what this job means.
  const printJob full{"j1", "报告.pdf", 2, "mono", 1, "/files/j1", "https://print.test/done/j1"};
  const struct {
    std::string body;
    // Members a case does not name keep their defaults, so the comparison also shows that nothing
    // else was set. An expected value of {} demands a wholly empty job.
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
    // A fresh record for each case, so a value left by an earlier body cannot make a later one
    // pass.
    claimPayload got;
    Error err = decodeClaimPayload(body, &got);
    // A failed decode ends the whole test here, while a wrong job below is only recorded and the
    // loop goes on.
    ASSERT_TRUE(err.ok()) << c.body << ": " << err.text();
    EXPECT_TRUE(sameJob(got.Job, c.want))
        << c.body << "\n got " << describe(got.Job) << "\nwant " << describe(c.want);
  }
}

// An int64 member takes only a number written as an integer: 2.0 and 2e0 are refused although
// their value is 2. The error names the member in its declared spelling, so DUPLEX in the body is
// reported as duplex.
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
      // Beyond 64 bits, however long: the text quotes only the number's start.
      {R"({"job":{"copies":)" + std::string(400, '9') + "}}",
       R"(json: cannot read number )" + std::string(64, '9') +
           R"(... into member "copies" of type int64)"},
      {R"({"job":{"duplex":1e400}})",
       R"(json: cannot read number 1e400 into member "duplex" of type int64)"},
      // Not JSON at all: what and where.
      {"", "json: unexpected end of the document at byte 0"},
      {"   ", "json: unexpected end of the document at byte 3"},
      {R"({"job":{"id":"a")", "json: unexpected end of the document at byte 16"},
      {R"({"job":{"id":"a",}})",
       "json: unexpected '}' at byte 17, expecting a member name"},
      {"{\"job\":{\"id\":\"line\nfeed\"}}",
       "json: unexpected '\\n' at byte 18 in a string: control characters must be escaped"},
      {"<html>", "json: unexpected '<' at byte 0, expecting a value"},
  };
  for (const auto& c : cases) {
    std::istringstream body(c.body);
    claimPayload got;
    Error err = decodeClaimPayload(body, &got);
    ASSERT_TRUE(err.failed()) << c.body;
    // The text is compared whole, byte offset included. Offsets count from 0: the body that breaks
    // off after "a" is 16 bytes long, so its end is reported at byte 16, and with a comma at 16
    // the stray brace is at 17.
    EXPECT_EQ(err.text(), c.wantText) << c.body;
    // Holds even when the offending byte is itself a line feed, because the error shows it as a
    // backslash and an n.
    EXPECT_EQ(err.text().find('\n'), std::string::npos) << err.text();
  }
}

TEST(DecodeClaimPayload, LeavesTheRecordUntouchedOnFailure) {
  // The valid id stands before the faulty copies, so a decoder that wrote straight into the
  // caller's record would leave "half" in it.
  std::istringstream body(R"({"job":{"id":"half","copies":"2"}})");
  claimPayload got;
  got.Job.ID = "before";
  ASSERT_TRUE(decodeClaimPayload(body, &got).failed());
  EXPECT_EQ(got.Job.ID, "before");
}

// Every document the grammar accepts is read: the values the service may add
// in members we do not read, and strings that are not quite Unicode.
TEST(DecodeClaimPayload, ReadsEveryValidDocument) {
  // U+FFFD, the replacement character. A lone surrogate escape yields one, and a broken UTF-8
  // sequence yields one per byte, so \xe2\x82 becomes two.
  const std::string R = "\uFFFD";
  // The nesting case opens 9999 arrays inside the outer object, 10000 levels at once, which is the
  // deepest the decoder accepts.
  const struct {
    std::string body;
    printJob want;
  } cases[] = {
      {R"({"job":{"id":"a","size":1E400}})", {.ID = "a"}},
      {R"({"job":{"id":"a","size":-1e400,"tiny":1e-400}})", {.ID = "a"}},
      {R"({"job":{"id":"a","n":)" + std::string(400, '4') + "}}", {.ID = "a"}},
      {R"({"stats":[)" + std::string(400, '1') + ".5e99999],\"job\":{\"id\":\"a\"}}", {.ID = "a"}},
      {R"({"job":{"file_name":"photo\ud83d.jpg"}})", {.FileName = "photo" + R + ".jpg"}},
      {R"({"job":{"file_name":"\ud83d\ude00.jpg"}})", {.FileName = "😀.jpg"}},
      {"{\"job\":{\"file_name\":\"caf\xe9.pdf\"}}", {.FileName = "caf" + R + ".pdf"}},
      {"{\"job\":{\"file_name\":\"\xe2\x82.pdf\",\"note\":\"\xff\xfe\"}}",
       {.FileName = R + R + ".pdf"}},
      // A name that is not Unicode matches nothing but is no error.
      {"{\"job\":{\"id\xff\":\"x\",\"id\":\"a\"}}", {.ID = "a"}},
      // A very long name is passed over like any unknown one.
      {"{\"job\":{\"" + std::string(100000, 'i') + "\":\"x\",\"id\":\"a\"}}", {.ID = "a"}},
      // Deep values inside ignored members, up to the nesting limit.
      {R"({"x":)" + std::string(9999, '[') + std::string(9999, ']') + R"(,"job":{"id":"a"}})",
       {.ID = "a"}},
  };
  for (const auto& c : cases) {
    std::istringstream body(c.body);
    claimPayload got;
    Error err = decodeClaimPayload(body, &got);
    // Some bodies run to 100000 bytes, so a failure prints only the first 200.
    ASSERT_TRUE(err.ok()) << c.body.substr(0, 200) << ": " << err.text();
    EXPECT_TRUE(sameJob(got.Job, c.want)) << c.body.substr(0, 200) << "\n got "
                                          << describe(got.Job) << "\nwant " << describe(c.want);
  }
}

// A body produced on demand, piece by piece, as a response body streams in:
// its bytes are those of make(offset), and it counts how many were taken.
class GeneratedBody : public std::streambuf {
 public:
  // Sets no buffer, so the first read finds nothing buffered and calls underflow. The make
  // function is given offsets from 0 up to size - 1, in rising order.
  GeneratedBody(uint64_t size, std::function<char(uint64_t)> make)
      : size_(size), make_(std::move(make)) {}
  // Counts bytes placed in the buffer, not bytes the reader has consumed, so it can run ahead of
  // the reader by up to one buffer.
  uint64_t produced() const { return produced_; }

 protected:
  int_type underflow() override {
    // A stream buffer may be asked again while bytes remain. Refilling then would drop them.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (produced_ >= size_) return traits_type::eof();
    // The last fill is shorter: a body of 20000 bytes comes as 16384 and then 3616.
    const uint64_t n = std::min<uint64_t>(sizeof buf_, size_ - produced_);
    for (uint64_t i = 0; i < n; ++i) buf_[i] = make_(produced_ + i);
    // Must follow the loop, which uses the old count as the offset of the buffer's first byte.
    produced_ += n;
    setg(buf_, buf_, buf_ + n);
    // The conversion keeps a byte such as 0xff distinct from the end-of-file value. The byte is
    // returned but not consumed.
    return traits_type::to_int_type(*gptr());
  }

 private:
  uint64_t size_;
  std::function<char(uint64_t)> make_;
  // The read limits in the test below are written in terms of this size, 16384, and must change
  // with it.
  char buf_[16384];
  uint64_t produced_ = 0;
};

// Pieces of text, each repeated, as one lazily made body.
struct Piece {
  std::string text;
  uint64_t times = 1;
};
// Uses the same length per piece as joined does, so the body ends exactly with the last piece.
uint64_t sizeOf(const std::vector<Piece>& pieces) {
  uint64_t n = 0;
  for (const Piece& p : pieces) n += p.text.size() * p.times;
  return n;
}
// Finds the piece that holds offset i by subtracting the lengths of those before it, without ever
// building the text. With "ab" three times and then "c", offset 3 gives 'b' (3 % 2 is 1), and
// offset 6 passes the first piece, becomes 0 and gives 'c'. A piece of length 0 is passed over
// before the modulo could divide by zero.
std::function<char(uint64_t)> joined(std::vector<Piece> pieces) {
  // The function owns the pieces, since it is called long after the argument is gone.
  return [pieces = std::move(pieces)](uint64_t i) {
    for (const Piece& p : pieces) {
      const uint64_t n = p.text.size() * p.times;
      if (i < n) return p.text[i % p.text.size()];
      i -= n;
    }
    return '\0';
  };
}

// The answer may be of any length; only the texts kept are capped, and a
// text that passes the cap stops the reading at once.
TEST(DecodeClaimPayload, KeepsAtMostOneMebibyteOfTextsFromAnAnswerOfAnyLength) {
  const uint64_t kCap = kMaxClaimTextBytes;
  const uint64_t kMiB = uint64_t{1} << 20;
  const uint64_t kGiB = uint64_t{1} << 30;
  // The cap is spelled out here as a number while the case sizes follow kCap, so changing the cap
  // means changing this text too.
  auto overCap = [](const std::string& key) {
    return "json: member \"" + key + "\" makes the texts kept longer than 1048576 bytes";
  };
  // The exact case keeps kCap - 4 bytes of file name, 3 of "mon" and 1 of "a", just the cap. With
  // "mono" the total passes it by one at the id, so the id is the member blamed. In the deep case
  // 12 bytes and two open objects precede the arrays, so 9998 of them fit and the next, at byte
  // 10010, is refused.
  const struct {
    std::string name;
    std::vector<Piece> pieces;
    uint64_t size = 0;  // when not 0: the body is cut (or padded with NULs) to this
    std::string wantError = "";  // empty: read, with the id "a"
    // A limit of 16384 means the first buffer must suffice. For the escaped name, 6 bytes of input
    // make 3 bytes of text, so the cap is reached after twice as many input bytes, and two buffers
    // are added as slack.
    uint64_t readAtMost = 0;  // when not 0: bytes produced at most
  } cases[] = {
      {"a 1.2 MB answer whose bulk is a 1.1 MB member we ignore",
       {{R"({"preview":")"}, {"p", 1'100'000}, {R"(","job":{"id":"a","file_name":"x.pdf"},)"},
        {R"("pad":")"}, {"q", 100'000}, {R"("})"}}},
      {"a job, then 32 MiB of ignored members",
       {{R"({"job":{"id":"a","thumb":")"}, {"t", 16 * kMiB}, {R"("},"more":[)"},
        {R"("x",)", 4 * kMiB}, {"1]}"}}},
      {"32 MiB of blanks before the value", {{" ", 32 * kMiB}, {R"({"job":{"id":"a"}})"}}},
      {"a 32 MiB number", {{R"({"job":{"id":"a","n":1)"}, {"0", 32 * kMiB}, {"}}"}}},
      {"a value, then a gibibyte of anything", {{R"({"job":{"id":"a"}})"}, {"\x01", kGiB}}, 0,
       "", 16384},
      {"32 MiB of blanks, then x", {{" ", 32 * kMiB}, {"x"}}, 0,
       "json: unexpected 'x' at byte 33554432, expecting a value"},
      {"texts of exactly the cap",
       {{R"({"job":{"file_name":")"}, {"f", kCap - 4}, {R"(","color":"mon","id":"a"}})"}}},
      {"one byte more",
       {{R"({"job":{"file_name":")"}, {"f", kCap - 4}, {R"(","color":"mono","id":"a"}})"}}, 0,
       overCap("id")},
      {"two texts of 600 kB",
       {{R"({"job":{"download_url":")"}, {"d", 600'000}, {R"(","complete_url":")"},
        {"c", 600'000}, {R"("}})"}},
       0, overCap("complete_url")},
      {"a later occurrence replaces the earlier one's share",
       {{R"({"job":{"file_name":")"}, {"x", 700'000}, {R"(","file_name":")"}, {"y", 700'000},
        {R"(","id":"a"}})"}}},
      {"a later job replaces the earlier one's share",
       {{R"({"job":{"file_name":")"}, {"x", 700'000}, {R"("},"job":{"color":")"},
        {"y", 700'000}, {R"(","id":"a"}})"}}},
      {"a 500 MB file name", {{R"({"job":{"file_name":")"}, {"a", 500'000'000}, {R"("}})"}}, 0,
       overCap("file_name"), kCap + 2 * 16384},
      {"a 500 MB file name of escapes",
       {{R"({"job":{"file_name":")"}, {R"(\u4e2d)", 100'000'000}, {R"("}})"}}, 0,
       overCap("file_name"), 6 * kCap / 3 + 2 * 16384},
      {"a gibibyte deep", {{R"({"job":{"x":)"}, {"[", kGiB}}, 0,
       "json: exceeded max depth of 10000 nested values at byte 10010", 16384},
      {"a gibibyte deep in a member we read", {{R"({"job":{"id":)"}, {"[", kGiB}}, 0,
       R"(json: cannot read array into member "id" of type string)", 16384},
      {"a long number in a text member, broken off",
       {{R"({"job":{"id":-)", 1}, {"1", 100}, {".x"}}, 0,
        "json: unexpected 'x' at byte 115, expecting a digit in a number"},
      {"an answer cut short", {{R"({"job":{"id":"a","x":")", 1}, {"z", 2 * kMiB}}, 0,
       "json: unexpected end of the document at byte 2097174"},
  };
  for (const auto& c : cases) {
    GeneratedBody buf(sizeOf(c.pieces), joined(c.pieces));
    // The stream only points at buf, so buf is declared first and outlives it.
    std::istream body(&buf);
    claimPayload got;
    Error err = decodeClaimPayload(body, &got);
    if (c.wantError.empty()) {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.text();
      // The cases that succeed share the id "a". Where it follows the bulk, this shows the decoder
      // read on past it.
      EXPECT_EQ(got.Job.ID, "a") << c.name;
    } else {
      EXPECT_EQ(err.text(), c.wantError) << c.name;
      // Several failing bodies hold a valid id before the fault, so an empty one here shows that
      // nothing was stored.
      EXPECT_EQ(got.Job.ID, "") << c.name;
    }
    if (c.readAtMost != 0) {
      EXPECT_LE(buf.produced(), c.readAtMost) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrel
