// The player host program: one engine-side player per process.
#include "tests/testkit/players/PlayerHost.h"

int main(int argc, char **argv) { return kestro_player::run_player(argc, argv); }
