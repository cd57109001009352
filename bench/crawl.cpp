// Runs one crawl with the program's own code, for bench/run to time and to
// measure from outside (wall time, CPU time and peak memory of this process).
//
//   crawl_bench HOST:PORT FIRST_LIST_PAGE LIST_PAGE_END
//
// The crawl writes into the working directory and prints its lines on
// standard output, as the program does.
#include <cstdlib>
#include <iostream>
#include <string>

#include "sorvelshe.h"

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
  sorvelshe::crawl(settings, std::cout);
  return 0;
}
