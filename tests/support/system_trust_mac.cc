// Covering the system's trust store is built on Linux mount namespaces; on
// macOS every call says so and the tests that need it skip.
#include "system_trust.h"

namespace tavrel::testing {

std::string whyNoSystemTrustCover() { return "the system's trust store is covered on Linux only"; }
FileOpenCounter::FileOpenCounter(const std::string&) {}
FileOpenCounter::~FileOpenCounter() {}
int FileOpenCounter::opens() { return -1; }
Error enterOwnMountNamespace() { return Error("Linux only"); }
Error SystemTrustCover::cover(const std::string&) { return Error("Linux only"); }
void SystemTrustCover::uncover() {}

}  // namespace tavrel::testing
