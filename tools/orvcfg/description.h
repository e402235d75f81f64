// The readable description orvcfg turns into a workstation directory: one statement a line
// (see README, "Workstation descriptions"). The parser checks every value against what HUB
// accepts and against the files' limits; the first fault ends it with "line N: ...".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/lan/lan_config.h"
#include "tools/orvcfg/cfg_layouts.h"
#include "tools/orvcfg/sharedfile_images.h"
#include "tools/orvcfg/printer_statements.h"
#include "tools/orvload/program_list.h"

struct DescribedServer {
  std::string name;         // 1 to 8 characters
  std::string workstation;  // 2 characters, blank-padded
  char platform;
};

struct DescribedStation {
  std::string id;
  char platform;
};

struct DescribedAlias {
  std::string name;
  std::string target;
};

struct DescribedSection {
  std::string id;  // 2 characters, blank-padded
  char platform;
  std::vector<DescribedServer> servers;
  std::vector<DescribedStation> stations;
  std::vector<DescribedAlias> aliases;
};

// The key of the link to a peer: given in the description ("key ID HEX"), or kept in a file
// that both workstations' descriptions name ("keyfile ID PATH"; orvcfg makes it when missing).
struct DescribedLinkKey {
  char id[2];
  std::string key;   // the bytes, when given
  std::string file;  // the shared key file, when named
};

struct Description {
  uint16_t defaultTimeout = 30;
  uint8_t wakeScan = 0;
  uint8_t wakeChar = 0;
  uint8_t lanOptions[LAN_OPTION_COUNT] = {};
  std::string suffix;  // "" when none
  std::vector<DescribedSection> sections;
  std::vector<ListedProgram> programs;
  LinkConfig link;  // LANLINK.CFG, written only when link.port is set ("link PORT")
  SharedFileDescription sharedFile;  // the shared-file server's files, when described
  PrinterDescription printers;  // TES.CFG and DEVR3Q8.TAB, written with a "printer" row
  std::vector<DescribedLinkKey> linkKeys;  // one for each peer
};

// The description of the default workstation.
extern const char* const DEFAULT_DESCRIPTION;

// A workstation id as HUB takes it: 1 or 2 characters, the first a digit or an upper-case
// letter, the second a digit or an upper-case letter. Blank-padded into *id.
bool parseWorkstationId(const std::string& text, std::string* id);

bool parseDescription(const std::string& text, Description* description, std::string* error);
