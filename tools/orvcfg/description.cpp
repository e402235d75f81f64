// Parser of workstation descriptions (see description.h).
#include "tools/orvcfg/description.h"
#include "tools/orvcfg/sharedfile_statements.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tools/lan/lan_auth.h"

// Turns description text into a filled Description, or into a message naming the first fault.
// parseDescription splits each line into words and tries the Parser handler of that keyword, then
// the shared-file parser, then the printer parser. Parser's server, station and alias handlers
// append to the section begun last, so the order of lines matters to them. After the last line
// come the checks that span statements, such as a key for each peer.
const char* const DEFAULT_DESCRIPTION =
    "# The default workstation: workstation 01 alone, HUB, the trace writer, the echo server\n"
    "# and the shared-file server with a small file set of its own.\n"
    "hub 30\n"
    "section 01\n"
    "station 01\n"
    "run HUB /01\n"
    "run ORVTRACW\n"
    "run orvecho\n"
    "run RECSRV /X:##\n"
    "services RECSRV## 01\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
    "index NUMBER 0 8 0\n"
    "composite NAME 1\n"
    "segment 2 20 8 seq 32\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "view ACCTNAME ACCOUNTS NAME\n"
    "view ALLACCT ACCOUNTS\n"
    "collate Q 61-7A=41\n"
    "journal LOG.DAT\n";

namespace {

bool idCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// A name of the server and alias tables: 1 to 8 printable characters; it must not begin
// with a mark that HUB looks for where a record begins.
bool parseName(const std::string& text, std::string* name, std::string* why) {
  if (text.size() > NAME_SIZE) {
    *why = "name longer than 8 characters: " + text;
    return false;
  }
  for (char c : text) {
    // A blank (0x20) is refused because it is the padding of the name fields. Bytes from 0x80 up
    // fail whether char is signed or not: they are below 0x21 or above 0x7E.
    if (c < 0x21 || c > 0x7E) {
      *why = "name with a character that is not printable: " + text;
      return false;
    }
  }
  // The test covers the first character alone: "*A" is refused, "A*" is accepted.
  if (text[0] == SECTION_END || text[0] == SERVERS_END) {
    *why = std::string("name beginning with '") + text[0] + "': " + text;
    return false;
  }
  *name = text;
  return true;
}

// Base 0 lets the text choose its radix: "30", "0x1E" and "036" (octal) all give 30. *value is set
// on success only.
bool parseNumber(const std::string& text, unsigned long limit, unsigned long* value) {
  // strtoul would take a sign and negate in unsigned arithmetic, turning "-1" into ULONG_MAX and
  // some other negative texts into small, acceptable numbers.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  unsigned long n = std::strtoul(text.c_str(), &end, 0);
  // Trailing text such as the s of "30s" stops the conversion early and is refused. On overflow
  // strtoul returns ULONG_MAX, which is above the limits passed here, so errno need not be read.
  if (*end != '\0' || n > limit) return false;
  *value = n;
  return true;
}

// The platform is the optional word at index at: 2 for a section or station, 3 for a server.
// Without it the result is '4'. It is kept as a character, not as a number.
bool parsePlatform(const std::vector<std::string>& words, size_t at, char* platform,
                   std::string* why) {
  *platform = '4';
  if (words.size() <= at) return true;
  if (words[at].size() != 1 || words[at][0] < '0' || words[at][0] > '9') {
    *why = "platform is not one digit: " + words[at];
    return false;
  }
  *platform = words[at][0];
  return true;
}

// The counts include the keyword, so "server NAME ID [PLATFORM]" is checked with 3 and 4. Handlers
// call this before they index the words after the keyword.
bool expectWords(const std::vector<std::string>& words, size_t least, size_t most,
                 const char* form, std::string* why) {
  if (words.size() >= least && words.size() <= most) return true;
  *why = std::string("expected \"") + form + "\"";
  return false;
}

// State of one pass over a description. A handler that returns false has put the reason in why;
// parsing ends there, so values it has already stored are not undone.
struct Parser {
  Description* description;
  bool hubSeen = false, optionsSeen = false;
  std::string why;

  // Null before the first section statement. The pointer leads into a vector and may dangle once
  // sectionStart appends, so fetch it anew rather than keep it.
  DescribedSection* section() {
    return description->sections.empty() ? nullptr : &description->sections.back();
  }

  bool needSection(const std::string& keyword) {
    if (section()) return true;
    why = keyword + " before the first section";
    return false;
  }

  bool hub(const std::vector<std::string>& w) {
    // The second test refuses three words, a WAKESCAN without its WAKECHAR, with the same message.
    if (!expectWords(w, 2, 4, "hub TIMEOUT [WAKESCAN WAKECHAR]", &why) ||
        (w.size() == 3 && !expectWords(w, 2, 2, "hub TIMEOUT [WAKESCAN WAKECHAR]", &why)))
      return false;
    // A flag is needed here, since a given time-out of 30 looks just like the default.
    if (hubSeen) {
      why = "hub given twice";
      return false;
    }
    hubSeen = true;
    unsigned long timeout = 0, scan = 0, character = 0;
    if (!parseNumber(w[1], 0xFFFF, &timeout)) {
      why = "time-out is not a number of seconds from 0 to 65535: " + w[1];
      return false;
    }
    if (w.size() == 4 && (!parseNumber(w[2], 0xFF, &scan) || !parseNumber(w[3], 0xFF, &character))) {
      why = "wake key is not two numbers from 0 to 255: " + w[2] + " " + w[3];
      return false;
    }
    description->defaultTimeout = static_cast<uint16_t>(timeout);
    description->wakeScan = static_cast<uint8_t>(scan);
    description->wakeChar = static_cast<uint8_t>(character);
    return true;
  }

  bool options(const std::vector<std::string>& w) {
    if (!expectWords(w, 2, 2, "options FLAGS", &why)) return false;
    if (optionsSeen) {
      why = "options given twice";
      return false;
    }
    optionsSeen = true;
    // Both tests must pass before the loop indexes ten characters and subtracts '0'. "0100000000"
    // sets lanOptions[1] to 1 and the others to 0.
    if (w[1].size() != LAN_OPTION_COUNT || w[1].find_first_not_of("01") != std::string::npos) {
      why = "options are not 10 flags of 0 or 1: " + w[1];
      return false;
    }
    for (unsigned i = 0; i < LAN_OPTION_COUNT; ++i)
      description->lanOptions[i] = static_cast<uint8_t>(w[1][i] - '0');
    return true;
  }

  bool suffix(const std::vector<std::string>& w) {
    if (!expectWords(w, 2, 2, "suffix TEXT", &why)) return false;
    if (!description->suffix.empty()) {
      why = "suffix given twice";
      return false;
    }
    std::string text;
    if (!parseName(w[1], &text, &why)) return false;
    description->suffix = text;
    return true;
  }

  bool sectionStart(const std::vector<std::string>& w) {
    if (!expectWords(w, 2, 3, "section ID [PLATFORM]", &why)) return false;
    DescribedSection next;
    if (!workstation(w[1], &next.id) || !parsePlatform(w, 2, &next.platform, &why)) return false;
    // Ids are compared as padded: "1" is stored as "1 " and differs from "01", so both may have a
    // section.
    for (const DescribedSection& s : description->sections) {
      if (s.id == next.id) {
        why = "a second section for workstation " + w[1];
        return false;
      }
    }
    description->sections.push_back(next);
    return true;
  }

  bool workstation(const std::string& text, std::string* id) {
    if (parseWorkstationId(text, id)) return true;
    why = "not a workstation id (1 or 2 digits or upper-case letters): " + text;
    return false;
  }

  bool server(const std::vector<std::string>& w) {
    if (!needSection(w[0]) || !expectWords(w, 3, 4, "server NAME ID [PLATFORM]", &why)) return false;
    DescribedServer entry;
    if (!parseName(w[1], &entry.name, &why) || !workstation(w[2], &entry.workstation) ||
        !parsePlatform(w, 3, &entry.platform, &why))
      return false;
    // Names must differ within one section; another section may list the same server again.
    for (const DescribedServer& s : section()->servers) {
      if (s.name == entry.name) {
        why = "server " + entry.name + " twice in one section";
        return false;
      }
    }
    if (section()->servers.size() == MAX_LAN_SERVERS) {
      why = "more than 99 servers in one section";
      return false;
    }
    section()->servers.push_back(entry);
    return true;
  }

  bool station(const std::vector<std::string>& w) {
    if (!needSection(w[0]) || !expectWords(w, 2, 3, "station ID [PLATFORM]", &why)) return false;
    DescribedStation entry;
    if (!workstation(w[1], &entry.id) || !parsePlatform(w, 2, &entry.platform, &why)) return false;
    if (section()->stations.size() == MAX_WORKSTATION_RECORDS) {
      why = "more than 250 stations in one section";
      return false;
    }
    section()->stations.push_back(entry);
    return true;
  }

  bool alias(const std::vector<std::string>& w) {
    if (!needSection(w[0]) || !expectWords(w, 3, 3, "alias NAME TARGET", &why)) return false;
    DescribedAlias entry;
    // The target is checked as a name but not looked up among the section's servers.
    if (!parseName(w[1], &entry.name, &why) || !parseName(w[2], &entry.target, &why)) return false;
    if (section()->aliases.size() == MAX_ALIASES) {
      why = "more than 100 aliases in one section";
      return false;
    }
    section()->aliases.push_back(entry);
    return true;
  }

  bool port(const std::string& text, uint16_t* out) {
    unsigned long value = 0;
    // Port 0 is refused because a link.port of 0 means that no link statement was given.
    if (!parseNumber(text, 0xFFFF, &value) || value == 0) {
      why = "not a port from 1 to 65535: " + text;
      return false;
    }
    *out = static_cast<uint16_t>(value);
    return true;
  }

  // An IPv4 address in dotted form, kept in network byte order.
  bool address(const std::vector<std::string>& w, size_t at, uint32_t* out) {
    *out = LINK_LOOPBACK;
    if (w.size() <= at) return true;
    in_addr parsed{};
    // inet_pton takes numeric addresses only; a host name is refused, not resolved.
    if (inet_pton(AF_INET, w[at].c_str(), &parsed) != 1) {
      why = "not an IPv4 address: " + w[at];
      return false;
    }
    *out = parsed.s_addr;
    return true;
  }

  bool link(const std::vector<std::string>& w) {
    if (!expectWords(w, 2, 3, "link PORT [ADDRESS]", &why)) return false;
    if (description->link.port != 0) {
      why = "link given twice";
      return false;
    }
    return port(w[1], &description->link.port) && address(w, 2, &description->link.address);
  }

  bool peer(const std::vector<std::string>& w) {
    if (!expectWords(w, 3, 4, "peer ID PORT [ADDRESS]", &why)) return false;
    std::string id;
    LinkPeer entry{};
    if (!workstation(w[1], &id) || !port(w[2], &entry.port) || !address(w, 3, &entry.address))
      return false;
    // A parsed id is 2 characters long, padding included, so copying and comparing 2 bytes covers
    // it whole.
    memcpy(entry.id, id.data(), 2);
    for (const LinkPeer& p : description->link.peers) {
      if (memcmp(p.id, entry.id, 2) == 0) {
        why = "peer " + w[1] + " given twice";
        return false;
      }
    }
    if (description->link.peers.size() == MAX_LINK_PEERS) {
      why = "more than 32 peers";
      return false;
    }
    description->link.peers.push_back(entry);
    return true;
  }

  // "key ID HEX" and "keyfile ID PATH": the key of the link to peer ID, once.
  bool linkKey(const std::vector<std::string>& w, bool inFile) {
    if (!expectWords(w, 3, 3, inFile ? "keyfile ID PATH" : "key ID HEX", &why)) return false;
    std::string id;
    if (!workstation(w[1], &id)) return false;
    DescribedLinkKey entry{};
    memcpy(entry.id, id.data(), 2);
    for (const DescribedLinkKey& k : description->linkKeys) {
      if (memcmp(k.id, entry.id, 2) == 0) {
        why = "key of " + w[1] + " given twice";
        return false;
      }
    }
    // Either file or key is filled, and writeLinkKeys uses key when file is empty. The key file is
    // not opened here, as it may not exist yet.
    if (inFile) {
      entry.file = w[2];
    } else if (!parseLinkKeyText(w[2], &entry.key)) {
      why = "not a key of 16 to 64 bytes as hex digits";
      return false;
    }
    description->linkKeys.push_back(entry);
    return true;
  }
  bool key(const std::vector<std::string>& w) { return linkKey(w, false); }
  bool keyfile(const std::vector<std::string>& w) { return linkKey(w, true); }

  bool run(const std::vector<std::string>& w) {
    if (!expectWords(w, 2, SIZE_MAX, "run PROGRAM [ARGS...]", &why)) return false;
    // An empty string means that the program is accepted, given those listed so far.
    why = refuseProgram(description->programs, w[1]);
    if (!why.empty()) return false;
    description->programs.push_back({w[1], std::vector<std::string>(w.begin() + 2, w.end())});
    return true;
  }
};

using Statement = bool (Parser::*)(const std::vector<std::string>&);

struct StatementEntry {
  const char* keyword;
  Statement handler;
};

// A keyword missing here goes on to the shared-file and printer parsers; one added here takes
// precedence over theirs.
const StatementEntry STATEMENTS[] = {
    {"hub", &Parser::hub},         {"options", &Parser::options}, {"suffix", &Parser::suffix},
    {"section", &Parser::sectionStart}, {"server", &Parser::server}, {"station", &Parser::station},
    {"alias", &Parser::alias},     {"run", &Parser::run},         {"link", &Parser::link},
    {"peer", &Parser::peer},       {"key", &Parser::key},         {"keyfile", &Parser::keyfile},
};

}  // namespace

// On success *id has exactly 2 characters, which the copies in peer and linkKey rely on; on
// failure it is left alone.
bool parseWorkstationId(const std::string& text, std::string* id) {
  if (text.empty() || text.size() > 2) return false;
  for (char c : text)
    if (!idCharacter(c)) return false;
  *id = text.size() == 1 ? text + " " : text;
  return true;
}

// Starts from an empty Description. After a failure *description may hold the statements before
// the fault and must not be used.
bool parseDescription(const std::string& text, Description* description, std::string* error) {
  *description = Description{};
  Parser parser{description};
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the number in a message matches the text.
  for (int number = 1; std::getline(in, line); ++number) {
    std::vector<std::string> words = splitWords(line);
    if (words.empty() || words[0][0] == '#') continue;
    const StatementEntry* found = nullptr;
    for (const StatementEntry& entry : STATEMENTS)
      if (words[0] == entry.keyword) found = &entry;
    bool ok = found ? (parser.*found->handler)(words) : false;
    // The return value tells whether the keyword belongs to the shared-file parser, and ok whether
    // the statement was good. Setting found merely marks the line as handled; that entry's handler
    // is not called.
    if (!found && parseSharedFileStatement(words, &description->sharedFile, &ok, &parser.why))
      found = STATEMENTS;  // handled
    // 1 is a good statement, 0 a bad one and -1 a foreign keyword. A -1 with found still null
    // means that no parser knows the statement.
    int printer = found ? -1 : parsePrinterStatement(words, &description->printers, &parser.why);
    if (printer >= 0) ok = printer == 1;
    else if (!found) parser.why = "unknown statement: " + words[0];
    if (!ok) {
      *error = "line " + std::to_string(number) + ": " + parser.why;
      return false;
    }
  }
  if (description->sections.empty()) {
    *error = "no section: LAN.CFG needs the section of its workstation";
    return false;
  }
  if (!checkSharedFileDescription(description->sharedFile, error)) return false;
  // Tested after the last line because a peer may come before the link statement. A link without
  // peers is accepted.
  if (description->link.port == 0 && !description->link.peers.empty()) {
    *error = "peer without link: LANLINK.CFG needs the port of its workstation";
    return false;
  }
  // Every link is proven with its key, and a key serves a link.
  auto keyOf = [&](const char id[2]) -> const DescribedLinkKey* {
    for (const DescribedLinkKey& k : description->linkKeys)
      if (memcmp(k.id, id, 2) == 0) return &k;
    return nullptr;
  };
  // Since peer and linkKey refuse duplicates, this loop and the next leave exactly one key for
  // each peer.
  for (const LinkPeer& peer : description->link.peers) {
    if (!keyOf(peer.id)) {
      *error = "peer " + std::string(peer.id, peer.id[1] == ' ' ? 1 : 2) + " without a key: give \"key ID HEX\" or \"keyfile ID PATH\"";
      return false;
    }
  }
  for (const DescribedLinkKey& k : description->linkKeys) {
    bool peered = false;
    for (const LinkPeer& peer : description->link.peers) peered = peered || memcmp(peer.id, k.id, 2) == 0;
    if (!peered) {
      *error = "key of " + std::string(k.id, k.id[1] == ' ' ? 1 : 2) + " for no peer";
      return false;
    }
  }
  return true;
}
