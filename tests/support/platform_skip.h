// Skips for what a test needs that only the Linux build offers; elsewhere the
// test is reported as skipped, with the reason.
#pragma once

#include <gtest/gtest.h>

// The product's HTTPS client takes the test CA from SSL_CERT_FILE only on
// Linux, where it hands trust to OpenSSL's default paths. The macOS build
// sets no trust of its own and leaves it to the system libcurl, so a test
// whose client must reach a server with a test certificate (the stand-in,
// and the Linux-only nginx and tinyproxy beside it) cannot run there.
// Use first in SetUp or in a test's body.
#if defined(__linux__)
#define TAVREL_SKIP_UNLESS_CLIENT_TRUSTS_TEST_CA() static_cast<void>(0)
#else
#define TAVREL_SKIP_UNLESS_CLIENT_TRUSTS_TEST_CA()                               \
  GTEST_SKIP() << "needs the test CA trusted through SSL_CERT_FILE, which only " \
                  "the Linux build's client honours"
#endif
