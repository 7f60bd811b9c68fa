/*
 * Hands the arguments and the standard streams to sdctl::Main.
 */
#include <iostream>
#include <span>

#include "tools/sdctl/cli.h"

int main(int argc, char** argv) {
  return sdctl::Main(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::cout, std::cerr);
}
