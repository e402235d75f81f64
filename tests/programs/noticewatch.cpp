// noticewatch CODE NAME WS SECONDS READY: as the workstation's application, waits for the
// platform's notice CODE ("&&" or "**") about the resource NAME of workstation WS, and prints each notice of
// either kind handed to it ("&& NAME WS") until that one came (exit 0) or SECONDS passed
// (exit 1). The file READY is made once
// the supervisor knows the application, so that a test starts what it watches only then.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/programs/application.h"

int main(int argc, char** argv) {
  if (argc != 6 || std::strlen(argv[1]) != 2) {
    std::fprintf(stderr, "usage: noticewatch &&|** NAME WS SECONDS READY\n");
    return 2;
  }
  FunctionCode wanted = functionCode(argv[1][0], argv[1][1]);
  std::string name = argv[2], workstation = argv[3];
  workstation.resize(2, ' ');
  name.resize(8, ' ');
  CPRB block;
  if (registerAsApplication(&block) != 0) return 2;
  startNoticeReader();
  std::ofstream(argv[5]) << "1";
  ApplicationNotice notice;
  while (nextNotice(std::atoi(argv[4]), &notice)) {
    bool up = notice.function == FUNCTION_RESOURCES_UP, down = notice.function == FUNCTION_RESOURCES_DOWN;
    if (!up && !down) continue;
    std::printf("%s %s %s\n", up ? "&&" : "**", notice.origin.c_str(), notice.workstation.c_str());
    std::fflush(stdout);
    if (notice.origin == name && notice.workstation == workstation && notice.function == wanted) return 0;
  }
  return 1;
}
