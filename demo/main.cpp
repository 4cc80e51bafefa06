// IPC and IPC_byte: create a channel, start a producer that joins it by name, and consume
// blocks for ever, printing one report line a second. Stopped from outside (a console
// interrupt); arguments are ignored.

#include "driver.h"

int main() { return run_driver(); }
