/*
 * Hands the process arguments to agent_main and returns its result as the exit status.
 */
#include "veltrani/agent/commands.hpp"

int main(int argc, char** argv) { return veltrani::agent::agent_main(argc, argv); }
