/*
 * Hands the process arguments to tavik_cli::main and returns its exit status.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { return tavik_cli::main(argc, argv); }
