/*
 * Supplies the polling loop's default pause, which may outlast the time asked.
 */
#include "host.h"

#include <thread>

namespace tavrel {

void sleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

}  // namespace tavrel
