#pragma once
// The whole life of the tavik-cli process: start-up, one command, the exit status.

namespace tavik_cli {

// Exit statuses: 0 success (also help and version), 1 the command failed, 2 a usage error or no
// arguments, 101 the runtime could not be built or a command ended by an unexpected exception.
int main(int argc, char** argv);

}  // namespace tavik_cli
