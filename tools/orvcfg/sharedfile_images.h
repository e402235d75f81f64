// The shared-file server's configuration files as bytes: "SERVICES.CFG", <cfg>.DBD,
// <cfg>.PCB and the collating tables. Pure functions of checked descriptions; orvcfg writes
// them, and tests build (and then break) them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SfSegment {
  uint8_t kind = 0;
  uint16_t length = 0;
  uint16_t offset = 0;
  uint8_t keyType = 0;
  uint8_t fill = 0;
};

struct SfIndex {
  std::string name;
  char kind = '0';          // decimal digit
  uint16_t keyLength = 0;   // simple key; composite keys give 0 and their segments
  uint16_t keyOffset = 0;
  uint8_t keyType = 0;
  std::vector<SfSegment> segments;
};

struct SfFile {
  std::string name;
  std::string path;  // without extension, the system's form ("C:\DATA\ACCOUNTS")
  uint16_t recordLength = 0;
  uint16_t segmentLength = 0;  // 0: the record length
  std::vector<SfIndex> indexes;
};

struct SfView {
  std::string name, file, index;
};

struct SfServicesSection {
  std::string server;                 // up to 8 characters, blank padded
  std::vector<std::string> stations;  // 2-character ids
};

struct SfCollatingTable {
  char suffix = 'Q';  // 'Q' for ".SEQ", '1' to '9' and 'A' to 'F' for ".SE1" to ".SEF"
  uint8_t table[256];
};

// A fresh journal ("LOG.DAT" or "LOG2.DAT"), sizes in units of 256 bytes.
struct SfJournal {
  std::string file;
  uint16_t initialSize = 800;  // 200 KB
  uint16_t growth = 64;        // 16 KB
};

struct SharedFileDescription {
  std::string configuration = "CONFIGUR";
  bool keepCrossSystemIndex = false;
  std::vector<SfServicesSection> services;
  std::vector<SfFile> files;
  std::vector<SfView> views;
  std::vector<SfCollatingTable> collating;
  std::vector<SfJournal> journals;
  bool any() const {
    return !services.empty() || !files.empty() || !views.empty() || !collating.empty() ||
           !journals.empty();
  }
};

std::string servicesImage(const std::vector<SfServicesSection>& sections);
std::string databaseImage(const SharedFileDescription& description);
std::string viewImage(const std::vector<SfView>& views);
std::string collatingImage(const uint8_t table[256]);
// "CONFIGUR.SEQ", "CONFIGUR.SE1", ...
std::string collatingFileName(const std::string& configuration, char suffix);
