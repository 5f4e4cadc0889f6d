// Gathered writes: the file holds every byte in order, is written only in
// whole batches until a flush, and a failed write stops everything after it.
#include "batched_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace tavrel {
namespace {

// One call on the writer: append (or writeThrough) text, or fill the room
// with text and commit it, as the gzip path does.
struct Step {
  enum Kind { kAppend, kRoom, kThrough } kind;
  std::string text;
};

TEST(BatchedWriterTest, WritesWholeBatchesInOrderUntilFlushed) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"pieces smaller than the room", {{Step::kAppend, "abc"}, {Step::kAppend, "defg"},
                                        {Step::kAppend, "hij"}, {Step::kAppend, "k"}}},
      {"a piece that fills it exactly", {{Step::kAppend, "abcdefgh"}, {Step::kAppend, "i"}}},
      {"a piece larger than the room, with bytes gathered",
       {{Step::kAppend, "ab"}, {Step::kAppend, "cdefghijklmnopqrstu"}}},
      {"a piece larger than the room, nothing gathered", {{Step::kAppend, "abcdefghijklmnopq"}}},
      {"the room filled in place", {{Step::kRoom, "abc"}, {Step::kRoom, "defgh"},
                                    {Step::kAppend, "ij"}, {Step::kRoom, "k"}}},
      {"written through after gathered bytes",
       {{Step::kAppend, "abc"}, {Step::kThrough, "defghijklm"}, {Step::kAppend, "n"}}},
  };
  constexpr std::size_t kRoom = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir / "out";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    BatchedWriter w(fd, path, kRoom);
    std::string all;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kAppend: ASSERT_TRUE(w.append(s.text).ok()); break;
        case Step::kThrough: ASSERT_TRUE(w.writeThrough(s.text).ok()); break;
        case Step::kRoom:
          ASSERT_GE(w.roomSize(), s.text.size());
          s.text.copy(w.room(), s.text.size());
          ASSERT_TRUE(w.commit(s.text.size()).ok());
          break;
      }
      all += s.text;
      // Whatever is not gathered is in the file, in order; what is gathered
      // never fills the room, and a write through leaves nothing behind.
      EXPECT_LT(w.pending(), kRoom);
      if (s.kind == Step::kThrough) {
        EXPECT_EQ(w.pending(), 0u);
      }
      EXPECT_EQ(testing::readFile(path), all.substr(0, all.size() - w.pending()));
    }
    ASSERT_TRUE(w.flush().ok());
    EXPECT_EQ(w.pending(), 0u);
    EXPECT_EQ(testing::readFile(path), all);
    close(fd);
  }
}

TEST(BatchedWriterTest, AFailedWriteEndsEverythingAfterIt) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  BatchedWriter w(full, "/dev/full", 8);
  const std::string kError = "write /dev/full: No space left on device";
  // Gathered bytes fail only when they go out.
  EXPECT_TRUE(w.append("abc").ok());
  EXPECT_EQ(w.flush().text(), kError);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.roomSize(), 0u);
  EXPECT_EQ(w.append("d").text(), kError);
  EXPECT_EQ(w.commit(1).text(), kError);
  EXPECT_EQ(w.writeThrough("efg").text(), kError);
  EXPECT_EQ(w.flush().text(), kError);
  close(full);

  // The same after a piece that went straight out.
  const int full2 = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full2, 0);
  BatchedWriter w2(full2, "/dev/full", 4);
  EXPECT_EQ(w2.append("abcdefgh").text(), kError);
  EXPECT_EQ(w2.append("i").text(), kError);
  EXPECT_EQ(w2.pending(), 0u);
  close(full2);
}

}  // namespace
}  // namespace tavrel
