#include "url.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace tavrel {
namespace {

TEST(AbsoluteURL, Smoke) {
  EXPECT_EQ(absoluteURL("/api/test"), std::string(kBaseURL) + "api/test");
}

}  // namespace
}  // namespace tavrel
