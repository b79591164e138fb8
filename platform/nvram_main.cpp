// The nvram program.
#include "platform/nvram.h"

int main(int argc, char **argv) { return nvram_tool_main(argc, argv); }
