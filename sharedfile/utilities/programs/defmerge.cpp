// DEFMERGE: moves data file definitions between configurations of the current directory:
// adds one file (or all) of a source to a target, or removes one (or all of a source's) from
// a target, with the file's composite-key extension records, its views and the collating
// tables its keys need. The new target is written whole as <target>.DBT and .PCT, synced,
// and only then put in place of <target>.DBD and .PCB; until then nothing of the target
// changes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sharedfile/server/constants.h"
#include "sharedfile/server/definitions.h"
#include "sharedfile/utilities/utilities.h"

namespace {

// Edits a configuration in memory and writes it back whole. merge reads the target, and the source
// unless a single file is removed, then apply runs addFile or removeFile for each name, and a
// failure there ends the run with nothing written. While loaded, a composite index's keyOffset is
// a position in its own Configuration's extensions list, and every step that adds or erases an
// extension record must keep that true. Collating tables are worked out from the keys: copied
// before the new definitions take effect, deleted only after.
constexpr uint32_t COLLATING_TABLES = 16;
// The position is the table number that tableOf returns: 0 for key type '1', and 1 to 15 for 0xF1
// to 0xFF.
const char* const TABLE_EXTENSIONS[COLLATING_TABLES] = {".SEQ", ".SE1", ".SE2", ".SE3", ".SE4", ".SE5",
                                                        ".SE6", ".SE7", ".SE8", ".SE9", ".SEA", ".SEB",
                                                        ".SEC", ".SED", ".SEE", ".SEF"};

enum Action { ADD_ONE, ADD_ALL, REMOVE_ONE, REMOVE_ALL };

// The extensions are written in list order right behind the file records, so a keyOffset that is a
// valid list position is also the right number on disk.
struct Configuration {
  std::string name;
  DbdHeaderRecord header{};
  std::vector<DbdFileRecord> files;
  std::vector<std::vector<uint8_t>> extensions;  // 340-byte records in the order met
  PcbRecord viewHeader{};
  std::vector<PcbRecord> views;
  std::string dbd() const { return name + SharedFileConstants::DatabaseExtension; }
  std::string pcb() const { return name + SharedFileConstants::ViewExtension; }
};

// For REMOVE_ONE the source stays empty and is never read.
struct Run {
  Action action = ADD_ONE;
  std::string fileName;  // 8 characters, blank padded
  Configuration target, source;
};

// Returns 1, so a check can give its message and leave in one statement.
int fail(uint32_t message, std::initializer_list<std::string> inserts = {}) {
  PrintMessage(message, inserts);
  return 1;
}

std::string shown(const char* field, size_t width) { return FieldText(field, width); }

// ---- command line ----

int parseArguments(Run* r, int argc, char** argv) {
  if (argc <= 2) return fail(104);
  if (argc > 4) return fail(22);
  std::string target = UpperCased(argv[1]);
  if (!IsDefinitionName(target)) return fail(21, {"1"});
  r->target.name = target;
  std::string last = UpperCased(argv[argc - 1]);
  std::string number = std::to_string(argc - 1);
  // Two arguments can only mean the removal of one file; the other three actions need a source
  // between the target and the switch.
  if (argc == 3) {
    if (last.compare(0, 5, "/EXT:") != 0) return fail(21, {number});
    r->action = REMOVE_ONE;
  } else {
    std::string source = UpperCased(argv[2]);
    // A source equal to the target is refused, so the two loaded configurations are never the same
    // files.
    if (!IsDefinitionName(source) || source == target) return fail(21, {"2"});
    r->source.name = source;
    if (last == "/ADDALL") r->action = ADD_ALL;
    else if (last == "/EXTALL") r->action = REMOVE_ALL;
    else if (last.compare(0, 5, "/ADD:") == 0) r->action = ADD_ONE;
    else return fail(21, {number});
  }
  if (r->action == ADD_ONE || r->action == REMOVE_ONE) {
    // Both /ADD: and /EXT: are five characters long, so one offset serves the two.
    std::string file = last.substr(5);
    // The name becomes part of no path, but it must be one the definitions can hold.
    if (!IsDefinitionName(file)) return fail(21, {number});
    // findFile compares names padded to 8, so the argument is brought to the same form.
    r->fileName = Padded(file, 8);
  }
  return 0;
}

// ---- reading ----

// A composite index names its extension record by number; the numbers are made positions
// in the list of extension records as they are met.
int readDatabase(Configuration* c) {
  std::vector<uint8_t> bytes;
  std::string file = c->dbd();
  if (uint32_t error = ReadWholeFile(file, &bytes)) return ReportSystemError(error, file);
  if (bytes.size() < DBD_RECORD_BYTES || std::memcmp(bytes.data(), SharedFileConstants::DatabaseMagic, 4) != 0)
    return fail(28, {file});
  std::memcpy(&c->header, bytes.data(), DBD_RECORD_BYTES);
  uint64_t records = bytes.size() / DBD_RECORD_BYTES;
  uint32_t n = c->header.fileCount;
  // The header and n file records must be there, which makes the copies in the loop below safe to
  // index.
  if (n + 1u > records) return fail(28, {file});
  // Indexed by record number in the file; -1 means the record has not been met yet.
  std::vector<int64_t> renumbered(records, -1);
  for (uint32_t i = 1; i <= n; ++i) {
    DbdFileRecord f;
    std::memcpy(&f, &bytes[i * DBD_RECORD_BYTES], DBD_RECORD_BYTES);
    if (f.indexCount > DBD_MAX_INDEXES) return fail(28, {file});
    for (uint32_t u = 0; u < f.indexCount; ++u) {
      DbdIndexDescriptor& x = f.indexes[u];
      if (x.keyLength != 0) continue;
      uint64_t at = uint64_t{n} + 1 + x.keyOffset;
      if (at >= records || x.keyType > DBD_MAX_SEGMENTS) return fail(28, {file});
      // An extension record named by several indexes is stored once and they share its position.
      // With 3 files, keyOffset 4 is record 8; met first, it becomes position 0. Extension records
      // that no index names are not loaded and so drop out of the new file.
      if (renumbered[at] < 0) {
        renumbered[at] = static_cast<int64_t>(c->extensions.size());
        c->extensions.emplace_back(bytes.begin() + at * DBD_RECORD_BYTES,
                                   bytes.begin() + (at + 1) * DBD_RECORD_BYTES);
      }
      x.keyOffset = static_cast<uint16_t>(renumbered[at]);
    }
    c->files.push_back(f);
  }
  return 0;
}

int readViews(Configuration* c) {
  std::vector<uint8_t> bytes;
  std::string file = c->pcb();
  if (uint32_t error = ReadWholeFile(file, &bytes)) return ReportSystemError(error, file);
  if (bytes.size() < PCB_RECORD_BYTES || std::memcmp(bytes.data(), SharedFileConstants::ViewMagic, 4) != 0)
    return fail(28, {file});
  std::memcpy(&c->viewHeader, bytes.data(), PCB_RECORD_BYTES);
  uint16_t count = 0;
  std::memcpy(&count, bytes.data() + PCB_COUNT_OFFSET, 2);
  // The count leaves out the header, so count + 1 records must fit in the file.
  if ((count + 1u) * uint64_t{PCB_RECORD_BYTES} > bytes.size()) return fail(28, {file});
  for (uint32_t i = 1; i <= count; ++i) {
    PcbRecord v;
    std::memcpy(&v, &bytes[i * PCB_RECORD_BYTES], PCB_RECORD_BYTES);
    c->views.push_back(v);
  }
  return 0;
}

// ---- the changes ----

int findFile(const Configuration& c, const std::string& name) {
  for (size_t i = 0; i < c.files.size(); ++i)
    if (Padded(FieldText(c.files[i].name, 8), 8) == name) return static_cast<int>(i);
  return -1;
}

// Both fields go through the same trimming and padding, so the comparison does not depend on how
// each file filled the rest of the field.
bool sameField(const char* a, const char* b, size_t width) {
  return Padded(FieldText(a, width), width) == Padded(FieldText(b, width), width);
}

// Views are matched by their own name only, whatever data file they belong to.
bool hasView(const Configuration& c, const PcbRecord& v) {
  for (const PcbRecord& w : c.views)
    if (sameField(w.name, v.name, 8)) return true;
  return false;
}

// File name, path and index names must all be new to the target before anything is added. A clash
// of view names is found later, when the file is already in the list; that is harmless because
// merge then ends without writing. When all files are added, those added earlier in the run count
// as the target's too.
int addFile(Run* r, const std::string& name) {
  Configuration& t = r->target;
  Configuration& s = r->source;
  int from = findFile(s, name);
  if (from < 0) return fail(47, {FieldText(name.c_str(), 8), s.dbd()});
  // A copy, because its keyOffset fields are about to be changed to the target's numbering while
  // the source must keep its own.
  DbdFileRecord f = s.files[from];
  std::string fileName = shown(f.name, 8);
  if (findFile(t, name) >= 0) return fail(105, {fileName, t.dbd()});
  for (const DbdFileRecord& g : t.files)
    if (std::memcmp(g.path, f.path, sizeof f.path) == 0) return fail(413, {shown(f.path, 64), fileName, t.dbd()});
  for (uint32_t u = 0; u < f.indexCount; ++u)
    for (const DbdFileRecord& g : t.files)
      for (uint32_t v = 0; v < g.indexCount; ++v)
        if (sameField(g.indexes[v].name, f.indexes[u].name, 8))
          return fail(414, {shown(f.indexes[u].name, 8), fileName, t.dbd()});
  for (uint32_t u = 0; u < f.indexCount; ++u) {
    DbdIndexDescriptor& x = f.indexes[u];
    if (x.keyLength != 0) continue;
    // The record is appended once per composite index, so indexes that shared one in the source
    // get a copy each. With 4 records in the target, the first new one takes position 4.
    t.extensions.push_back(s.extensions[x.keyOffset]);
    x.keyOffset = static_cast<uint16_t>(t.extensions.size() - 1);
  }
  t.files.push_back(f);
  for (const PcbRecord& v : s.views) {
    if (!sameField(v.fileName, f.name, 8)) continue;
    if (hasView(t, v)) return fail(106, {shown(v.name, 8), fileName, t.pcb()});
    t.views.push_back(v);
  }
  return 0;
}

int removeFile(Run* r, const std::string& name, bool viewsOfTheSource) {
  Configuration& t = r->target;
  int at = findFile(t, name);
  if (at < 0) return fail(47, {FieldText(name.c_str(), 8), t.dbd()});
  // Copied before the erase, since the indexes and the name are still needed below.
  DbdFileRecord f = t.files[at];
  t.files.erase(t.files.begin() + at);
  // Extension records no remaining index names go; the numbers above each close up.
  for (uint32_t u = 0; u < f.indexCount; ++u) {
    if (f.indexes[u].keyLength != 0) continue;
    uint16_t gone = f.indexes[u].keyOffset;
    // A record that an index of a remaining file also names must stay.
    bool named = false;
    for (const DbdFileRecord& g : t.files)
      for (uint32_t v = 0; v < g.indexCount; ++v)
        named = named || (g.indexes[v].keyLength == 0 && g.indexes[v].keyOffset == gone);
    if (named || gone >= t.extensions.size()) continue;
    t.extensions.erase(t.extensions.begin() + gone);
    // Positions above the erased one move down by one: after position 1 goes, an index that named
    // 2 names 1.
    for (DbdFileRecord& g : t.files)
      for (uint32_t v = 0; v < g.indexCount; ++v)
        if (g.indexes[v].keyLength == 0 && g.indexes[v].keyOffset > gone) g.indexes[v].keyOffset--;
    // The removed file is no longer in the list, so its later indexes are adjusted in the copy;
    // otherwise the next turn would look at the wrong record.
    for (uint32_t w = u + 1; w < f.indexCount; ++w)
      if (f.indexes[w].keyLength == 0 && f.indexes[w].keyOffset > gone) f.indexes[w].keyOffset--;
  }
  std::vector<PcbRecord> kept;
  for (const PcbRecord& v : t.views) {
    if (!sameField(v.fileName, f.name, 8)) {
      kept.push_back(v);
      continue;
    }
    // When all files of a source are removed, a view the source does not have stops the run, so
    // views that exist only in the target are not lost. The removal of a single file drops all its
    // views.
    if (viewsOfTheSource && !hasView(r->source, v)) return fail(107, {shown(v.name, 8), shown(f.name, 8), t.pcb()});
  }
  t.views = kept;
  return 0;
}

// ---- collating tables ----

int tableOf(uint8_t keyType) {
  if (keyType == '1') return 0;
  if (keyType >= 0xF1) return keyType - 0xF0;
  return -1;
}

// Relies on keyOffset being a list position, so it works on a loaded configuration and again after
// every change to it.
void markTables(const Configuration& c, bool used[COLLATING_TABLES]) {
  for (uint32_t t = 0; t < COLLATING_TABLES; ++t) used[t] = false;
  for (const DbdFileRecord& f : c.files) {
    for (uint32_t u = 0; u < f.indexCount; ++u) {
      const DbdIndexDescriptor& x = f.indexes[u];
      if (x.keyLength != 0) {
        int t = tableOf(x.keyType);
        if (t >= 0) used[t] = true;
        continue;
      }
      if (x.keyOffset >= c.extensions.size()) continue;
      const std::vector<uint8_t>& e = c.extensions[x.keyOffset];
      // For a composite index keyType is the number of segments, and each segment carries a key
      // type of its own.
      for (uint32_t j = 0; j < x.keyType && j < DBD_MAX_SEGMENTS; ++j) {
        DbdKeySegment s;
        std::memcpy(&s, &e[j * sizeof s], sizeof s);
        int t = tableOf(s.keyType);
        if (t >= 0) used[t] = true;
      }
    }
  }
}

// 0 present (its bytes in *bytes), 2 missing, else the error (message given).
uint32_t readTable(const std::string& file, std::vector<uint8_t>* bytes, bool* bad) {
  *bad = false;
  uint32_t error = ReadWholeFile(file, bytes);
  // Both codes count as a missing file, which is no failure here: the caller decides whether the
  // other configuration can supply the table.
  if (error == 2 || error == 110) return 2;
  if (error) {
    ReportSystemError(error, file);
    return error;
  }
  // The header and the table, as the server reads them; bytes behind them stay the file's.
  if (bytes->size() < COLLATING_FILE_BYTES || std::memcmp(bytes->data(), SharedFileConstants::CollatingMagic, 4) != 0) {
    *bad = true;
    PrintMessage(28, {file});
    // Any value other than 0 and 2 will do, since the message is already out and the caller only
    // leaves.
    return 99;
  }
  return 0;
}

// The name is the target's, the bytes are the source's file in full.
struct TableCopy {
  std::string file;
  std::vector<uint8_t> bytes;
};

// After an addition: the tables the target's keys use must be there. A source table the
// target lacks is copied; a table both hold must be the same table.
int checkTablesAfterAdding(Run* r, std::vector<TableCopy>* copies) {
  bool used[COLLATING_TABLES];
  markTables(r->target, used);
  for (uint32_t t = 0; t < COLLATING_TABLES; ++t) {
    if (!used[t]) continue;
    std::string mine = r->target.name + TABLE_EXTENSIONS[t], theirs = r->source.name + TABLE_EXTENSIONS[t];
    std::vector<uint8_t> a, b;
    bool bad = false;
    uint32_t inTarget = readTable(mine, &a, &bad);
    if (inTarget != 0 && inTarget != 2) return 1;
    uint32_t inSource = readTable(theirs, &b, &bad);
    if (inSource != 0 && inSource != 2) return 1;
    if (inTarget == 2 && inSource == 2) return fail(416, {mine, theirs});
    if (inTarget == 0 && inSource == 0) {
      // Only the 256 table bytes are compared, so two files whose headers differ still count as
      // the same table.
      if (std::memcmp(a.data() + COLLATING_FILE_HEADER, b.data() + COLLATING_FILE_HEADER, 256) != 0)
        return fail(415, {mine, theirs});
      continue;
    }
    // Only noted here; merge writes the copies once the new definitions are on disk.
    if (inTarget == 2) copies->push_back({mine, b});
  }
  return 0;
}

// ---- writing ----

uint32_t writeRecords(const std::string& file, const std::vector<const void*>& records, uint32_t size) {
  UtilityFile out;
  uint32_t error = OpenUtilityFile(file, UTILITY_CREATE, &out);
  for (size_t i = 0; i < records.size() && !error; ++i)
    error = WriteUtilityFile(&out, i * uint64_t{size}, records[i], size);
  // Synced before the file is closed, because merge replaces the old files on the strength of this
  // return code.
  if (!error) error = SyncUtilityFile(&out);
  CloseUtilityFile(&out);
  return error;
}

uint32_t writeNewTarget(Configuration* t, std::string* failedFile) {
  t->header.fileCount = static_cast<uint16_t>(t->files.size());
  // The header itself is not counted: 3 files and 2 extension records give 5.
  t->header.recordCount = static_cast<uint16_t>(t->files.size() + t->extensions.size());
  // The list holds pointers into the configuration, so its vectors must not change until the
  // records are written.
  std::vector<const void*> records = {&t->header};
  for (const DbdFileRecord& f : t->files) records.push_back(&f);
  for (const std::vector<uint8_t>& e : t->extensions) records.push_back(e.data());
  *failedFile = t->name + ".DBT";
  if (uint32_t error = writeRecords(*failedFile, records, DBD_RECORD_BYTES)) return error;
  uint16_t count = static_cast<uint16_t>(t->views.size());
  // The count is kept in two places of the header, and both must be set; readViews takes the one
  // at PCB_COUNT_OFFSET.
  std::memcpy(reinterpret_cast<uint8_t*>(&t->viewHeader) + 6, &count, 2);
  std::memcpy(reinterpret_cast<uint8_t*>(&t->viewHeader) + PCB_COUNT_OFFSET, &count, 2);
  records = {&t->viewHeader};
  for (const PcbRecord& v : t->views) records.push_back(&v);
  *failedFile = t->name + ".PCT";
  return writeRecords(*failedFile, records, PCB_RECORD_BYTES);
}

void deleteNewFiles(const Configuration& t) {
  DeleteUtilityFile(t.name + ".DBT");
  DeleteUtilityFile(t.name + ".PCT");
}

int apply(Run* r) {
  bool all = r->action == ADD_ALL || r->action == REMOVE_ALL;
  bool adding = r->action == ADD_ONE || r->action == ADD_ALL;
  std::vector<std::string> names;
  if (all) {
    for (const DbdFileRecord& f : r->source.files) names.push_back(Padded(FieldText(f.name, 8), 8));
  } else {
    names.push_back(r->fileName);
  }
  // The first name that fails ends the run, so adding or removing all is done completely or not at
  // all.
  for (const std::string& name : names) {
    int rc = adding ? addFile(r, name) : removeFile(r, name, r->action == REMOVE_ALL);
    if (rc) return rc;
  }
  return 0;
}

int merge(Run* r) {
  bool adding = r->action == ADD_ONE || r->action == ADD_ALL;
  bool withSource = r->action != REMOVE_ONE;
  bool usedBefore[COLLATING_TABLES];
  if (readDatabase(&r->target) || (withSource && readDatabase(&r->source))) return 1;
  if (readViews(&r->target) || (withSource && readViews(&r->source))) return 1;
  // Taken before the changes, because after a removal the keys that needed a table are gone.
  markTables(r->target, usedBefore);
  if (apply(r)) return 1;
  std::vector<TableCopy> copies;
  if (adding && checkTablesAfterAdding(r, &copies)) return 1;
  std::string file;
  if (uint32_t error = writeNewTarget(&r->target, &file)) {
    ReportSystemError(error, file);
    deleteNewFiles(r->target);
    return 1;
  }
  // The tables go out before the definitions are replaced, so the new definitions never take
  // effect without a table their keys need.
  for (const TableCopy& c : copies) {
    if (uint32_t error = writeRecords(c.file, {c.bytes.data()}, static_cast<uint32_t>(c.bytes.size()))) {
      ReportSystemError(error, c.file);
      DeleteUtilityFile(c.file);
      deleteNewFiles(r->target);
      return 1;
    }
  }
  // Both new files are on disk: each takes the place of its old file in one step.
  const std::string from[2] = {r->target.name + ".DBT", r->target.name + ".PCT"};
  const std::string to[2] = {r->target.dbd(), r->target.pcb()};
  for (int k = 0; k < 2; ++k) {
    if (uint32_t error = ReplaceUtilityFile(from[k], to[k])) {
      ReportSystemError(error, to[k]);
      return 1;
    }
  }
  // Tables are deleted last, since the old definitions still needed them until they were replaced.
  // Only tables used before and no longer used go; one that no key used before is left alone.
  if (!adding) {
    bool usedNow[COLLATING_TABLES];
    markTables(r->target, usedNow);
    for (uint32_t t = 0; t < COLLATING_TABLES; ++t)
      if (usedBefore[t] && !usedNow[t]) DeleteUtilityFile(r->target.name + TABLE_EXTENSIONS[t]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static Run r;
  ShowBanner();
  int rc = parseArguments(&r, argc, argv);
  if (rc == 0) rc = merge(&r);
  std::fflush(stdout);
  return rc;
}
