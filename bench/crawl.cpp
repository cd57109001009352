// Runs one crawl with the program's own code, for bench/run to time and to
// measure from outside (wall time, CPU time and peak memory of this process).
//
//   crawl_bench HOST:PORT FIRST_LIST_PAGE LIST_PAGE_END
//
// The crawl writes into the working directory and prints its lines on
// standard output, as the program does. At the end the process's peak resident
// memory goes to standard error as the "VmHWM:" line of /proc/self/status. That
// peak belongs to this program's own address space, while getrusage's ru_maxrss
// also counts the parent's memory from before exec.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "sorvelshe/sorvelshe.h"

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::cerr << "usage: crawl_bench HOST:PORT FIRST_LIST_PAGE LIST_PAGE_END\n";
    return 2;
  }
  sorvelshe::Settings settings;
  settings.forumHost = argv[1];
  settings.firstListPage = std::atoi(argv[2]);
  settings.listPageEnd = std::atoi(argv[3]);
  settings.connectTimeoutSeconds = 5;
  settings.stallSeconds = 10;
  sorvelshe::crawl(settings, sorvelshe::Console::standardOutput());
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      std::cerr << line << '\n';
    }
  }
  return 0;
}
