// A program that uses the messages API only through the shared object plugin.cpp builds.
#include <cstdio>

extern "C" int plugin_round_trip(int count);

int main() {
  const int count = 500;
  const int received = plugin_round_trip(count);
  std::printf("plugin_host: %d of %d messages\n", received, count);
  return received == count ? 0 : 1;
}
